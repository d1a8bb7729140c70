// A page's receipt request as the bridge reads and checks it, line by line, before anything is
// numbered. Every refusal is a `Refusal` with status 422.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_read.h"
#include "fiscal/payload.h"

namespace quarnel::fiscal {

// The request as read: the order id lowered, the lines with their net and VAT computed.
struct Request {
  std::string key;
  std::string order_id;
  std::string order_key;
  std::vector<Line> lines;
  Totals totals;  // the sums of the lines
  std::vector<Payment> payments;
  std::string issued_at;  // trimmed; empty when not given

  bool operator==(const Request&) const = default;
};

// The longest "orderKey".
inline constexpr std::size_t kLongestOrderKey = 200;

// The body's members with the types the first check asks for, its key checked: what the
// request's first two checks read, kept so that the rest is checked without reading the body
// again. Its views point into the body's text, which must outlive it.
struct KeyedBody {
  std::vector<base::RawMember> members;
  std::string key;
  std::string order_key;
  std::string order_id;
  std::string issued_at;
  std::vector<std::string_view> lines;
  std::vector<std::string_view> payments;
};

// The request's first two checks: the body's shape and the page's key.
base::Result<KeyedBody> readKeyed(std::string_view body, std::size_t longest_key);

// The page's key alone (the request's first two checks).
base::Result<std::string> readKey(std::string_view body, std::size_t longest_key);

// The rest of the request, its lines at one of `rates`.
base::Result<Request> readRequest(KeyedBody body, std::span<const std::int64_t> rates);

// The whole request, its lines at one of `rates`.
base::Result<Request> readRequest(std::string_view body, std::span<const std::int64_t> rates,
                                  std::size_t longest_key);

// Of a request read at every known rate (kKnownRates), the refusal that reading it at `rates`
// would give: that of its first line at another rate; Ok when there is none.
base::Status checkRates(const Request& request, std::span<const std::int64_t> rates);

// One line, named `name` in refusals ("lines[0]").
base::Result<Line> readLine(std::string_view json, std::string_view name,
                            std::span<const std::int64_t> rates);

}  // namespace quarnel::fiscal
