// A fake of the shop's web console for tests: an HTTP server (the bridge's own server core)
// whose answers are scripted per path, and which records the head of every request it gets.
//
// An answer can be delayed before its head, carry any header fields (ETag, Last-Modified,
// Set-Cookie with a Domain, an absolute Location, Vary, Cache-Control, ...), come in several
// content encodings of which the request's Accept-Encoding picks the first it accepts, declare
// a Content-Length longer than the body it sends (the connection is then cut), or stall after
// half its body until `Release` or the close. A path without a script is answered 404.
//
// Two paths script it from outside its process (for a fake run in a network namespace):
// "POST /_script" takes a JSON object from paths to answers (as `ParseScript` reads them) and
// "GET /_seen" answers the recorded requests as JSON. All members are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/headers.h"

namespace quarnel::http {
class Server;
struct Response;
class Request;
}  // namespace quarnel::http

namespace quarnel::fakes {

struct ConsoleAnswer {
  int status = 200;
  http::Headers headers;
  std::string body;
  // Bodies by content encoding, in the order they are offered; one the request accepts is sent
  // with its Content-Encoding instead of `body`.
  std::vector<std::pair<std::string, std::string>> encoded;
  std::chrono::milliseconds delay{0};  // before the head
  std::int64_t declared_length = -1;   // a Content-Length other than the body's
  bool stall = false;                  // half the body, then wait for `Release`
};

struct SeenRequest {
  std::string method;
  std::string target;
  http::Headers headers;
};

// Answers from a script's JSON: {"/path": {"status": 200, "headers": [["Name", "value"]],
// "body": "text", "bodyBytes": 1048576, "encoded": [["gzip", "bytes"]], "delayMs": 0,
// "declaredLength": -1, "stall": false}}; "bodyBytes" makes a body of that many bytes.
base::Result<std::map<std::string, ConsoleAnswer>> ParseScript(std::string_view json);

// A body of `n` bytes that is not all one byte.
std::string PatternBody(std::size_t n);

class FakeConsole {
 public:
  // Listens on `address` ("127.0.0.1:0": a port the system picks).
  static base::Result<std::unique_ptr<FakeConsole>> Start(const std::string& address);
  ~FakeConsole();

  int Port() const;
  // "127.0.0.1:PORT"
  const std::string& Address() const;

  void Set(const std::string& path, ConsoleAnswer answer);
  std::vector<SeenRequest> Requests() const;
  // How many requests came for `path` (the target without its query).
  int Count(const std::string& path) const;
  // Ends every stall, now and later.
  void Release();
  // Stops answering: connections are refused from now on.
  void Close();

 private:
  FakeConsole() = default;
  http::Response serve(http::Request& req);

  mutable std::mutex mu_;  // guards answers_, seen_ and released_
  std::condition_variable_any released_cv_;
  // Shared with the answers in flight, so that a large body is not copied for each request.
  std::map<std::string, std::shared_ptr<const ConsoleAnswer>> answers_;
  std::vector<SeenRequest> seen_;
  bool released_ = false;
  std::mutex close_mu_;  // guards server_, which the handler never touches
  std::unique_ptr<http::Server> server_;
  std::string address_;
  int port_ = 0;
};

}  // namespace quarnel::fakes
