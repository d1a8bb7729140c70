// The pages' answers: JSON with "Content-Type" "application/json" and "Cache-Control"
// "no-store", ending in a line end, "<", ">" and "&" escaped inside strings; a refusal is the
// object {"error": code, "message": message}. The guard, the routes and the front handler all
// answer in this form.
#pragma once

#include <functional>
#include <string_view>

#include "base/json_writer.h"
#include "http/server.h"

namespace quarnel::lan {

http::Response reply(int status, const std::function<void(base::JsonWriter&)>& value);
http::Response problem(int status, std::string_view code, std::string_view message);

}  // namespace quarnel::lan
