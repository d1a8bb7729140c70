// The peer port's JSON answers and refusals.
#include "peers/internal/answer.h"

namespace quarnel::peers {

http::Response replyJson(int status, std::string json) {
  json += '\n';
  http::Response res = http::Response::With(status, "application/json", std::move(json));
  // Keeps caches from storing an answer and giving it out again later.
  res.headers.Set("Cache-Control", "no-store");
  return res;
}

http::Response reply(int status, const std::function<void(base::JsonWriter&)>& value) {
  base::JsonWriter w(base::JsonOptions{.escape_html = true, .indent = false});
  // The callback must write exactly one complete JSON value, as its output becomes the whole body.
  value(w);
  return replyJson(status, w.Take());
}

http::Response problem(int status, std::string_view code, std::string_view message) {
  // Capturing by reference is enough, because reply runs the callback before it returns.
  return reply(status, [&](base::JsonWriter& w) {
    w.BeginObject().Key("error").String(code).Key("message").String(message).EndObject();
  });
}

}  // namespace quarnel::peers
