// Reading the pages' request bodies: the whole body within 10 seconds and up to the route's
// limit, then its JSON into the route's shape. The refusals are the pages' problems:
// 413 "payload_too_large", 400 "invalid_body".
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/server.h"

namespace quarnel::lan {

// The time a request's whole body has to arrive in.
inline constexpr auto kBodyTime = std::chrono::seconds(10);

// Takes a decoded body into the route's shape; false when it is not that shape. Members the
// shape does not name are ignored.
using TakeJSON = std::function<bool(const boost::json::value&)>;

// Reads the body of at most `limit` bytes into `body`, without looking at it. Returns the
// refusal the route answers, or none. The read deadline it sets stays.
std::optional<http::Response> readUpTo(http::Request& req, std::size_t limit, std::string& body);

// The refusal of a body that is not the JSON the route takes.
http::Response notTheJSON();

// Reads the body of at most `limit` bytes and gives its JSON to `take`. Returns the refusal
// the route answers, or none when the body was taken. The read deadline it sets stays.
std::optional<http::Response> readJSONUpTo(http::Request& req, std::size_t limit,
                                           const TakeJSON& take);

// A member of a JSON object as the shapes read it: absent or null leaves `out` empty (a null
// in a list is an empty text); false when the member is of another type.
bool takeText(const boost::json::object& o, std::string_view key, std::string& out);
bool takeTexts(const boost::json::object& o, std::string_view key, std::vector<std::string>& out);

}  // namespace quarnel::lan
