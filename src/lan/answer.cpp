// The pages' JSON answers and their refusals in the form {"error": code, "message": message}.
#include "lan/internal/answer.h"

namespace quarnel::lan {

http::Response reply(int status, const std::function<void(base::JsonWriter&)>& value) {
  base::JsonWriter w(base::JsonOptions{.escape_html = true, .indent = false});
  value(w);
  std::string body = w.Take();
  body += '\n';
  http::Response res = http::Response::With(status, "application/json", std::move(body));
  res.headers.Set("Cache-Control", "no-store");
  return res;
}

http::Response problem(int status, std::string_view code, std::string_view message) {
  return reply(status, [&](base::JsonWriter& w) {
    w.BeginObject().Key("error").String(code).Key("message").String(message).EndObject();
  });
}

}  // namespace quarnel::lan
