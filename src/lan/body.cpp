// Reading a page's request body within its time and size limits and its JSON into the route's
// shape, with the 413 and 400 refusals, and taking text members out of it.
#include "lan/internal/body.h"

#include "base/json_read.h"
#include "http/errors.h"
#include "lan/internal/answer.h"

namespace quarnel::lan {

std::optional<http::Response> readUpTo(http::Request& req, std::size_t limit, std::string& body) {
  // The deadline is one fixed moment for the whole body, so a page sending it in small pieces does
  // not gain time.
  req.Conn().SetReadDeadline(base::SteadyClock::now() + kBodyTime);
  base::Result<std::string> read = req.ReadBody(limit);
  if (!read.Ok()) {
    if (base::Is(read.Err(), http::ErrBodyTooLarge)) {
      return problem(413, "payload_too_large", "the body is larger than this call takes");
    }
    // Every other read failure ends here, a passed deadline as well as a broken connection; body
    // is left untouched.
    return problem(400, "invalid_body", "the body did not arrive");
  }
  body = std::move(*read);
  return std::nullopt;
}

http::Response notTheJSON() {
  return problem(400, "invalid_body", "the body is not the JSON this call takes");
}

// The take function writes straight into the caller's variables, so after a refusal they may be
// partly filled and must not be used.
std::optional<http::Response> readJSONUpTo(http::Request& req, std::size_t limit,
                                           const TakeJSON& take) {
  std::string body;
  if (std::optional<http::Response> refusal = readUpTo(req, limit, body)) return refusal;
  base::Result<boost::json::value> json = base::ParseJson(body);
  if (!json.Ok() || !take(*json)) return notTheJSON();
  return std::nullopt;
}

bool takeText(const boost::json::object& o, std::string_view key, std::string& out) {
  // Cleared first, so a missing or null member gives an empty text instead of an old value.
  out.clear();
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

bool takeTexts(const boost::json::object& o, std::string_view key, std::vector<std::string>& out) {
  out.clear();
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const boost::json::value& e : v->as_array()) {
    // A null element keeps its place as an empty text: ["a",null] gives "a" and "". For ["a",1]
    // the result is false with "a" already in out.
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.emplace_back(e.as_string());
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace quarnel::lan
