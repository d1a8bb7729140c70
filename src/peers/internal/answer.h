// The peer port's answers: JSON with "Content-Type" "application/json" and "Cache-Control"
// "no-store", ending in a line end, "&", "<" and ">" escaped inside strings (spliced payloads
// included); a refusal is {"error": code, "message": message}. Pure functions.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json_html.h"
#include "base/json_writer.h"
#include "http/server.h"

namespace quarnel::peers {

// `json` is compact JSON written with "&", "<" and ">" escaped.
http::Response replyJson(int status, std::string json);
http::Response reply(int status, const std::function<void(base::JsonWriter&)>& value);
http::Response problem(int status, std::string_view code, std::string_view message);

}  // namespace quarnel::peers
