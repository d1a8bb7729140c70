// A plain answer with its content type and body, and reading a request's whole body up to a limit.
#include <charconv>

#include "http/server.h"

namespace quarnel::http {

namespace {
// How much of a body one read takes.
constexpr std::size_t kBodyPiece = 16 * 1024;
}  // namespace

Response Response::With(int status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

base::Result<std::string> Request::ReadBody(std::size_t max_bytes) {
  std::uint64_t declared = 0;
  const std::string& length = headers_.Get("Content-Length");
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
  if (ec == std::errc() && end == length.data() + length.size() && declared > max_bytes) {
    return ErrBodyTooLarge;
  }
  std::string body;
  char buf[kBodyPiece];
  for (;;) {
    // One byte past the cap tells a body that is too large from one that fits exactly.
    const std::size_t want = std::min(sizeof buf, max_bytes - body.size() + 1);
    QUARNEL_ASSIGN_OR_RETURN(std::size_t n, ReadSome(std::span<char>(buf, want)));
    if (n == 0) return body;
    body.append(buf, n);
    if (body.size() > max_bytes) return ErrBodyTooLarge;
  }
}

}  // namespace quarnel::http
