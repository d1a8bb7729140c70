// A refused receipt: the HTTP status the pages' receipt route answers (409, 422 or 507), a
// snake_case code and one sentence for the page. It travels as the payload of an error whose
// text is the code, ": " and the message; the route finds it with `base::As<Refusal>`.
#pragma once

#include <string>

#include "base/error.h"

namespace quarnel::fiscal {

struct Refusal {
  int status = 0;
  std::string code;
  std::string message;

  bool operator==(const Refusal&) const = default;
};

// The error of a refusal; `cause`, when given, is kept for `Is` and `As`.
base::Error Refuse(int status, std::string code, std::string message);
base::Error Refuse(int status, std::string code, std::string message, const base::Error& cause);

}  // namespace quarnel::fiscal
