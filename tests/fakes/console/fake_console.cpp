/*
 * Serves scripted answers over HTTP and records what was asked. Answers come in through Set or a
 * POST to /_script, and serve looks them up by the request's path without its query; /_seen gives
 * the record back as JSON. Requests and test calls share answers_, seen_ and released_ under mu_,
 * which is not held while an answer is delayed or its body written. A stalled answer waits for
 * Release, which Close calls first so that the server can finish.
 */
#include "fakes/console/fake_console.h"

#include <algorithm>
#include <boost/json.hpp>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "http/server.h"

namespace quarnel::fakes {

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether Accept-Encoding takes `coding` with a weight above zero.
bool accepts(const http::Headers& headers, const std::string& coding) {
  for (const std::string& value : headers.Values("Accept-Encoding")) {
    std::size_t at = 0;
    while (at <= value.size()) {
      std::size_t comma = value.find(',', at);
      if (comma == std::string::npos) comma = value.size();
      // Items are compared in lower case and without spaces, and the first one naming the coding
      // decides: "GZIP; q=0" becomes "gzip;q=0" and refuses gzip. Without a weight the coding is
      // taken.
      std::string item = lower(value.substr(at, comma - at));
      at = comma + 1;
      item.erase(std::remove(item.begin(), item.end(), ' '), item.end());
      const std::size_t semi = item.find(';');
      if (item.substr(0, semi) != coding) continue;
      return semi == std::string::npos || item.substr(semi + 1) != "q=0";
    }
  }
  return false;
}

}  // namespace

// The same n gives the same bytes, so a test can compute what it should receive. The letters step
// by 7 (a, h, o, v, c) and would repeat every 26 bytes; i / 251 shifts them by one more after each
// 251, so byte 251 is 'q' rather than 'p'.
std::string PatternBody(std::size_t n) {
  std::string body(n, '\0');
  for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return body;
}

base::Result<std::map<std::string, ConsoleAnswer>> ParseScript(std::string_view json) {
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::value v, base::ParseJson(json));
  const base::Error wrong("the console script is not an object of paths to answers");
  if (!v.is_object()) return wrong;
  std::map<std::string, ConsoleAnswer> out;
  // The as_ and at calls throw on a value of the wrong kind or a pair too short, and the handler
  // below turns that into the one error, so a script is taken whole or not at all. Absent keys
  // leave the defaults.
  try {
    for (const auto& [path, script] : v.as_object()) {
      const boost::json::object& o = script.as_object();
      ConsoleAnswer a;
      if (auto* s = o.if_contains("status")) a.status = static_cast<int>(s->as_int64());
      if (auto* h = o.if_contains("headers")) {
        for (const auto& field : h->as_array()) {
          const auto& pair = field.as_array();
          a.headers.Add(std::string(pair.at(0).as_string()), std::string(pair.at(1).as_string()));
        }
      }
      if (auto* b = o.if_contains("body")) a.body = std::string(b->as_string());
      // Read after "body", so it wins when both are given.
      if (auto* n = o.if_contains("bodyBytes")) {
        a.body = PatternBody(static_cast<std::size_t>(n->as_int64()));
      }
      if (auto* e = o.if_contains("encoded")) {
        for (const auto& item : e->as_array()) {
          const auto& pair = item.as_array();
          a.encoded.emplace_back(std::string(pair.at(0).as_string()),
                                 std::string(pair.at(1).as_string()));
        }
      }
      if (auto* d = o.if_contains("delayMs")) a.delay = std::chrono::milliseconds(d->as_int64());
      if (auto* l = o.if_contains("declaredLength")) a.declared_length = l->as_int64();
      if (auto* s = o.if_contains("stall")) a.stall = s->as_bool();
      out[std::string(path)] = std::move(a);
    }
  } catch (const std::exception&) {
    return wrong;
  }
  return out;
}

base::Result<std::unique_ptr<FakeConsole>> FakeConsole::Start(const std::string& address) {
  QUARNEL_ASSIGN_OR_RETURN(http::Listener listener, http::Listener::Listen(address));
  std::unique_ptr<FakeConsole> fake(new FakeConsole());
  // Both are read before the listener is moved into the server. The handler keeps a plain pointer
  // to the fake, which therefore lives on the heap at a fixed place.
  fake->address_ = listener.Address();
  fake->port_ = listener.Port();
  http::Options options;
  options.idle_timeout = std::chrono::seconds(90);
  QUARNEL_ASSIGN_OR_RETURN(
      fake->server_,
      http::Server::Serve(
          std::move(listener), [f = fake.get()](http::Request& req) { return f->serve(req); },
          std::move(options)));
  return fake;
}

FakeConsole::~FakeConsole() { Close(); }

int FakeConsole::Port() const { return port_; }
const std::string& FakeConsole::Address() const { return address_; }

void FakeConsole::Set(const std::string& path, ConsoleAnswer answer) {
  std::lock_guard lock(mu_);
  // A new object replaces the old one, so a response under way keeps the answer it began with.
  answers_[path] = std::make_shared<const ConsoleAnswer>(std::move(answer));
}

std::vector<SeenRequest> FakeConsole::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

int FakeConsole::Count(const std::string& path) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const SeenRequest& r : seen_) {
    // Without a '?' find gives npos and the whole target is compared; "/a?x=1" counts for "/a".
    if (r.target.substr(0, r.target.find('?')) == path) ++n;
  }
  return n;
}

void FakeConsole::Release() {
  {
    // Set under the lock, so a stream between checking the flag and going to sleep cannot miss the
    // wakeup. The flag is never cleared: later stalls pass straight through.
    std::lock_guard lock(mu_);
    released_ = true;
  }
  released_cv_.notify_all();
}

void FakeConsole::Close() {
  Release();
  // A lock apart from mu_, since requests still being served need mu_ while the server closes. A
  // second call finds server_ null and returns.
  std::lock_guard lock(close_mu_);
  if (server_ == nullptr) return;
  (void)server_->Close(std::chrono::seconds(1));
  server_.reset();
}

http::Response FakeConsole::serve(http::Request& req) {
  const std::string path = req.Target().substr(0, req.Target().find('?'));
  if (req.Method() == "POST" && path == "/_script") {
    auto body = req.ReadBody(64 << 20);
    auto script = body.Ok() ? ParseScript(*body)
                            : base::Result<std::map<std::string, ConsoleAnswer>>(body.Err());
    if (!script.Ok()) return http::Response::With(400, "text/plain", script.Err().Text());
    std::lock_guard lock(mu_);
    // Paths the script does not name keep their answers.
    for (auto& [p, a] : *script) answers_[p] = std::make_shared<const ConsoleAnswer>(std::move(a));
    return http::Response::With(204, "text/plain", "");
  }
  if (path == "/_seen") {
    base::JsonWriter w;
    w.BeginArray();
    for (const SeenRequest& r : Requests()) {
      w.BeginObject().Key("method").String(r.method).Key("target").String(r.target);
      w.Key("headers").BeginArray();
      for (const http::Field& f : r.headers)
        w.BeginArray().String(f.name).String(f.value).EndArray();
      w.EndArray().EndObject();
    }
    w.EndArray();
    return http::Response::With(200, "application/json", w.Take());
  }

  std::shared_ptr<const ConsoleAnswer> a;
  {
    std::lock_guard lock(mu_);
    // Recorded before the lookup and the delay, so a 404 counts too and a test can see a request
    // that is still waiting for its answer. The /_seen and /_script exchanges handled above are
    // left out.
    seen_.push_back({req.Method(), req.Target(), req.Header()});
    auto it = answers_.find(path);
    if (it == answers_.end()) return http::Response::With(404, "text/plain", "no such page\n");
    a = it->second;
  }
  (void)req.ReadBody(64 << 20);
  if (a->delay.count() > 0 && !req.Context().SleepFor(a->delay)) {
    http::Response gone;
    gone.close = true;
    return gone;
  }
  http::Response res;
  res.status = a->status;
  res.headers = a->headers;
  std::string_view body = a->body;
  // The script's order decides among the codings the client takes, not the client's weights. With
  // no match the plain body goes out.
  for (const auto& [coding, bytes] : a->encoded) {
    if (accepts(req.Header(), coding)) {
      res.headers.Set("Content-Encoding", coding);
      body = bytes;
      break;
    }
  }
  // Added even when the plain body is sent, because the choice depended on the request either way.
  if (!a->encoded.empty()) res.headers.Add("Vary", "Accept-Encoding");
  const bool bodiless = a->status < 200 || a->status == 204 || a->status == 304;
  if (a->declared_length < 0 && !a->stall && (body.empty() || bodiless)) {
    res.body = std::string(body);
    return res;
  }
  // A declared length goes into the header as given, whatever the body's size: a test can promise
  // 100 bytes for a body of 10.
  res.headers.Set("Content-Length",
                  std::to_string(a->declared_length >= 0 ? a->declared_length
                                                         : static_cast<std::int64_t>(body.size())));
  const base::Context ctx = req.Context();
  // The body is written from the answer as set, which the stream holds on to.
  res.stream = [this, a, body, ctx](http::ChunkWriter& w) -> base::Status {
    if (!a->stall) return w.Write(body);
    // A body of 5 bytes goes out as 2, then 3 after the wait.
    QUARNEL_RETURN_IF_ERROR(w.Write(body.substr(0, body.size() / 2)));
    {
      std::unique_lock lock(mu_);
      // The wait has its own scope, so mu_ is free again before the second half is written.
      ctx.Wait(lock, released_cv_, [this] { return released_; });
    }
    return w.Write(body.substr(body.size() / 2));
  };
  return res;
}

}  // namespace quarnel::fakes
