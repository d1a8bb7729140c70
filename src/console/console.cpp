// The pass-through to the shop's web console: passing a request on with its fields rewritten,
// relaying and keeping the answer, serving a kept copy when the console is down, and probing until
// it is back.
#include "console/console.h"

#include <cerrno>

#include "base/time_text.h"
#include "console/internal/conditional.h"
#include "console/internal/relay.h"
#include "console/internal/rewrite.h"
#include "console/internal/rules.h"
#include "console/internal/text.h"
#include "console/internal/url.h"

namespace quarnel::console {

// Turns a browser's request into one to the console's origin and streams the answer back.
// `ServeHTTP` checks the origin, the target and the caller's Origin, notes the outcome in a
// `Pass`, then serves a kept copy if that origin is marked down, or goes on to `passOn`. From
// there `answer` relays and copies what came, while `failed` falls back on a copy or a plain
// sentence. Request threads and the probe's thread share the outage state under `mu_`; log lines
// are decided under that lock and written after it is released.
const base::Error ErrGatewayTimeout("the console's address answered with a gateway timeout");

namespace {

// Counted from the moment an outage begins and again from the end of each probe, so a slow probe
// does not shorten the pause after it.
constexpr auto kProbeGap = std::chrono::seconds(3);
// Bounds one probe, so that a console that takes the connection and then says nothing cannot keep
// `probing_` set.
constexpr auto kProbeLimit = std::chrono::seconds(5);
// A console that comes and goes is told in the log at most once in this time.
constexpr auto kLogGap = std::chrono::minutes(1);

// Fields that belong to one connection and are not passed on, either way.
constexpr std::string_view kHopByHop[] = {"Connection",
                                          "Proxy-Connection",
                                          "Keep-Alive",
                                          "Proxy-Authenticate",
                                          "Proxy-Authorization",
                                          "TE",
                                          "Trailer",
                                          "Transfer-Encoding",
                                          "Upgrade"};

// Field names are compared without regard to case. The second list holds what the message's own
// Connection field names, which is as much bound to the connection as the fixed list.
bool hopByHop(std::string_view name, const std::vector<std::string>& named_by_connection) {
  for (std::string_view hop : kHopByHop) {
    if (http::EqualFold(name, hop)) return true;
  }
  for (const std::string& named : named_by_connection) {
    if (http::EqualFold(name, named)) return true;
  }
  return false;
}

// The fields of `in` that pass to the other side of the bridge.
http::Headers endToEnd(const http::Headers& in) {
  // Read from the whole of `in` before the loop, as a field may stand ahead of the Connection
  // field that names it. With "Connection: X-Drop", both Connection and X-Drop are left out.
  const std::vector<std::string> named = Listed(in.Values("Connection"));
  http::Headers out;
  for (const http::Field& f : in) {
    if (!hopByHop(f.name, named)) out.Add(f.name, f.value);
  }
  return out;
}

// An answer of the bridge's own. It must not be stored by the browser, or a passing trouble would
// still show after it is over.
http::Response sentence(int status, std::string text) {
  http::Response res = http::Response::With(status, "text/plain; charset=utf-8", text + "\n");
  res.headers.Set("Cache-Control", "no-store");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  return res;
}

// Gives -1 for a length that is missing, negative, too large or followed by other text: "10" gives
// 10, "10x" gives -1. Callers take -1 as length unknown.
std::int64_t declaredLength(const http::Headers& headers) {
  if (!headers.Has("Content-Length")) return -1;
  const std::string& text = headers.Get("Content-Length");
  char* end = nullptr;
  // `strtoll` sets errno on overflow but does not clear it on success, so an old value would spoil
  // a good number.
  errno = 0;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno != 0 || n < 0) return -1;
  return n;
}

// HTTP gives these answers no body, whatever their Content-Length says.
bool withoutBody(std::string_view method, int status) {
  return method == "HEAD" || status < 200 || status == 204 || status == 304;
}

// Makes a weak tag comparable with a strong one: W/"f1" becomes "f1".
std::string withoutWeak(std::string tag) {
  if (tag.starts_with("W/")) tag.erase(0, 2);
  return tag;
}

// Cache-Control may come as several fields, while a `Heading` holds one string: "no-cache" and
// "max-age=0" become "no-cache, max-age=0".
std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// The console transport, whose dial guard is the reach's.
std::shared_ptr<Transport> consoleTransport(const Reach& reach) {
  TransportOptions options;
  // The guard holds its own copy of the reach, so it does not depend on the console's members.
  options.dial_guard = [reach](const std::string& dialled) { return reach.Control(dialled); };
  return NewTransport(std::move(options));
}

}  // namespace

// What `ServeHTTP` has settled about one request, handed to the steps after it so that they need
// not work it out again.
struct Console::Pass {
  Target target;
  // The bridge's own origin as this browser sees it, from the connection's scheme and the Host
  // field, in lower case.
  std::string own;
  bool same_origin = false;
  // The console's origin, a space and the path, without the query. A change of origin thus never
  // brings up copies taken from another.
  std::string key;
  bool keepable = false;
  TargetParts parts;
  std::string url;  // where the request goes: the console with its path and query
};

// Members are initialized in the order the class declares them, so `consoleTransport` reads
// `o.reach` before `reach_` moves it away. Keep `transport_` ahead of `reach_` in the class.
Console::Console(ConsoleOptions o)
    : origin_(o.origin ? std::move(o.origin) : [] { return std::string(); }),
      store_(std::move(o.store)),
      transport_(o.transport ? std::move(o.transport) : consoleTransport(o.reach)),
      reach_(std::move(o.reach)),
      log_(std::move(o.log)),
      first_answer_(o.first_answer),
      steady_(o.steady ? std::move(o.steady) : base::SteadyNow()) {}

Console::~Console() { Close(); }

void Console::Close() {
  // Cancelled before the join below, so that a probe waiting on the console ends early instead of
  // running to its time limit.
  closing_.Cancel();
  std::thread prober;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Taken out under the lock but joined outside it: the probe locks `mu_` when it ends, and
    // joining with the lock held would hang both. `closed_` keeps `probe` from starting another.
    prober = std::move(prober_);
  }
  if (prober.joinable()) prober.join();
  transport_->CloseIdle();
}

http::Response Console::ServeHTTP(http::Request& req) {
  constexpr std::string_view kCannot = "This bridge cannot show the console: ";
  // The origin is asked anew here, so a changed one counts from the next request on.
  base::Result<Target> upstream = Upstream(origin_());
  if (!upstream.Ok()) {
    return sentence(503,
                    std::string(kCannot) + upstream.Err().Text() + ". It prints all the same.");
  }
  Pass pass;
  pass.target = std::move(upstream).Value();
  const std::string origin = pass.target.Text();
  pass.own = (req.Info().tls ? "https://" : "http://") + Lower(req.Header().Get("Host"));
  // Passing this on would make the bridge call itself, over and over.
  if (pass.own == origin) {
    return sentence(
        503, std::string(kCannot) + "the console address the server named is this bridge's own.");
  }
  // Checked by name, before a connection is tried; the default transport's guard checks the
  // dialled address later.
  if (const std::optional<std::string> refusal = reach_.RefusesName(pass.target)) {
    return sentence(503, std::string(kCannot) + "the console address the server named (" + origin +
                             ") is not one a console can be at: " + *refusal + ".");
  }
  pass.parts = SplitTarget(req.Target());
  base::Result<std::string> url = ConsoleURL(pass.target, pass.parts);
  if (!url.Ok()) {
    // Refused here, the request says nothing of whether the console can be reached.
    return sentence(400, "This bridge passes a path and its query to the console, nothing else.");
  }
  pass.url = std::move(url).Value();
  pass.key = origin + " " + pass.parts.path;

  const bool get_or_head = req.Method() == "GET" || req.Method() == "HEAD";
  bool foreign = false;
  if (req.Header().Has("Origin")) {
    const std::vector<std::string> origins = req.Header().Values("Origin");
    // A same-origin request has exactly one Origin value and it equals `own`. Two values count as
    // foreign even if both are right.
    pass.same_origin = origins.size() == 1 && Lower(origins.front()) == pass.own;
    foreign = !pass.same_origin;
    if (foreign && !get_or_head) {
      return sentence(403, "A page of another origin may not use the console through this bridge.");
    }
  }
  // A foreign page may read with GET or HEAD, but what it fetches is not kept.
  pass.keepable = !foreign && Keepable(req.Method(), pass.parts, req.Header());

  // While the origin is marked down, a copy is served without waiting for the console, and the
  // probe looks for its return. Without a copy the request goes to the console all the same and so
  // does the probe's work itself.
  if (get_or_head && isDown(origin)) {
    if (std::optional<http::Response> kept = serveKept(req, pass)) {
      probe(origin);
      return std::move(*kept);
    }
  }
  // Settled before sending, since it decides whether the wait for the console is limited and
  // whether a 504 gives way to a copy.
  const bool held = get_or_head && holds(req, pass);
  return passOn(req, pass, held);
}

http::Response Console::passOn(http::Request& req, Pass& pass, bool held) {
  Outgoing out;
  out.method = req.Method();
  out.url = pass.url;
  for (const http::Field& f : endToEnd(req.Header())) {
    const std::string& n = f.name;
    // Host is set anew below and the length travels as `body_length`. The forwarding fields are
    // dropped, so the console gets no word of the browser's address from them.
    if (http::EqualFold(n, "Host") || http::EqualFold(n, "Content-Length") ||
        http::EqualFold(n, "Forwarded") || http::EqualFold(n, "X-Forwarded-For") ||
        http::EqualFold(n, "X-Forwarded-Host") || http::EqualFold(n, "X-Forwarded-Proto")) {
      continue;
    }
    // Only the bridge's own origin is turned into the console's. A foreign one passes unchanged,
    // so the console still sees that the page is not its own.
    if (http::EqualFold(n, "Origin") && pass.same_origin) {
      out.headers.Add(n, pass.target.Text());
    } else if (http::EqualFold(n, "Referer")) {
      out.headers.Add(n, RewriteReferer(f.value, pass.own, pass.target));
    } else {
      out.headers.Add(n, f.value);
    }
  }
  out.headers.Add("Host", pass.target.host);
  // Either field announces a body. With Transfer-Encoding alone the length is -1, as there is no
  // number to declare.
  if (req.Header().Has("Transfer-Encoding") || req.Header().Has("Content-Length")) {
    out.body = &req;
    out.body_length = declaredLength(req.Header());
  }
  // Without a copy to fall back on there is no such limit, and a slow page may take its time.
  if (held) out.first_answer_within = first_answer_;

  base::Result<std::unique_ptr<Answer>> got = transport_->RoundTrip(req.Context(), out);
  if (!got.Ok()) return failed(req, pass, got.Err());
  // With no copy held, the console's own 504 is passed on like other answers.
  if ((*got)->status == 504 && held) return failed(req, pass, ErrGatewayTimeout);
  return answer(req, pass, std::move(got).Value());
}

http::Response Console::answer(http::Request& req, Pass& pass, std::unique_ptr<Answer> got) {
  // An answer of whatever status shows that the console can be reached, so this comes before
  // looking at what it says.
  cameBack(pass.target.Text());
  // A 304 brings no body to copy; it tells the store that the console still stands by what it sent
  // before.
  if (got->status == 304 && pass.keepable && store_ != nullptr) store_->refresh(pass.key);

  http::Response res;
  res.status = got->status;
  for (const http::Field& f : endToEnd(got->headers)) {
    // HSTS would bind the browser to HTTPS for the bridge's host, and Alt-Svc would point it to
    // another endpoint, past the bridge.
    if (http::EqualFold(f.name, "Strict-Transport-Security") ||
        http::EqualFold(f.name, "Alt-Svc")) {
      continue;
    }
    if (http::EqualFold(f.name, "Location")) {
      res.headers.Add(f.name, RewriteLocation(f.value, pass.target));
    } else if (http::EqualFold(f.name, "Set-Cookie")) {
      res.headers.Add(f.name, RewriteCookie(f.value));
    } else {
      res.headers.Add(f.name, f.value);
    }
  }
  // Returned before Content-Length is touched, so the answer to a HEAD still tells the length a
  // GET would have.
  if (withoutBody(req.Method(), got->status)) return res;

  // Transfer-Encoding overrides a declared length. With -1 the Content-Length field goes too,
  // since it could contradict the body sent.
  const std::int64_t expected =
      got->headers.Has("Transfer-Encoding") ? -1 : declaredLength(got->headers);
  if (expected < 0) res.headers.Remove("Content-Length");
  // Must come before the move on the next line, which empties `got`.
  std::shared_ptr<Copy> copy = keep(*got, pass);
  std::shared_ptr<Answer> body = std::move(got);
  // The stream runs after this method has returned, so it shares ownership of the answer and the
  // copy.
  res.stream = [body, copy, expected](http::ChunkWriter& w) -> base::Status {
    // The copy is handed the pieces the browser gets, and its writer thread writes them out,
    // so the browser never waits for the disk; a browser that stops reading, or a body that
    // breaks off, leaves the copy dropped.
    Relay relay(w, copy.get());
    base::Status read = body->Stream([&](std::string_view piece) { return relay.Add(piece); },
                                     [&] { return relay.Waiting(); });
    if (read.Ok()) read = relay.Finish();
    if (!read.Ok()) {
      if (copy) copy->Abandon();
      return read;
    }
    if (copy) copy->End(expected);
    return base::OkStatus();
  };
  return res;
}

// Null means the answer is relayed without a copy; it is no error.
std::unique_ptr<Copy> Console::keep(const Answer& got, const Pass& pass) {
  if (store_ == nullptr || !pass.keepable ||
      !WorthKeeping(got.status, got.headers, store_->Limit().entry)) {
    return nullptr;
  }
  const std::string front = pass.target.Text() + " /";
  // If the front page has tag "f1", a page tagged W/"f1" is taken for the same page and not kept,
  // while one tagged "r1" is. A page without a tag, or one that comes before the front page is
  // kept with a tag, is not kept either.
  if (IsHtml(got.headers.Get("Content-Type")) && pass.key != front) {
    // A page that cannot be told apart from the front page is not kept: a navigation that
    // finds no copy of its own gets the front page's.
    const std::string tag = withoutWeak(got.headers.Get("ETag"));
    const std::optional<std::string> front_tag = store_->etag(front);
    if (tag.empty() || !front_tag || front_tag->empty() || *front_tag == tag) return nullptr;
  }
  Heading h;
  h.key = pass.key;
  h.content_type = got.headers.Get("Content-Type");
  h.content_encoding = got.headers.Get("Content-Encoding");
  h.etag = got.headers.Get("ETag");
  h.last_modified = got.headers.Get("Last-Modified");
  h.cache_control = joined(got.headers.Values("Cache-Control"));
  return store_->copy(std::move(h));
}

// The order of the checks matters: a browser that left or broke off its own body must not mark the
// console down, so both are sorted out before `wentDown`.
http::Response Console::failed(http::Request& req, const Pass& pass, const base::Error& err) {
  // A late answer is handled as the console's failure even if the request's context is done by
  // now.
  const bool late = base::Is(err, ErrNotInTime);
  if (req.Context().Done() && !late) {
    http::Response gone;  // nobody reads it
    gone.status = 502;
    gone.close = true;
    return gone;
  }
  if (base::Is(err, ErrRequestBody)) {
    // The browser's body broke off or stalled: the console is not to blame.
    return sentence(400, "The request's body did not reach the bridge whole.");
  }
  const bool gateway = base::Is(err, ErrGatewayTimeout);
  // A late answer marks the console down as well, so the next pages with copies come without the
  // wait. A gateway timeout does not, since something did answer at that address.
  if (!gateway) wentDown(pass.target.Text(), err);
  if (std::optional<http::Response> kept = serveKept(req, pass)) return std::move(*kept);
  if (gateway) {
    return sentence(504, "The console at " + pass.target.Text() + " did not answer in time.");
  }
  return sentence(502, "The console at " + pass.target.Text() +
                           " cannot be reached from this bridge right now.");
}

// The request's own page comes before the front page, each in all readable encodings. If
// `Readable` gives br and then gzip, a navigation to /orders yields /orders br, /orders gzip, /
// br, / gzip.
std::vector<std::pair<std::string, std::string>> Console::candidates(const http::Request& req,
                                                                     const Pass& pass) {
  std::vector<std::pair<std::string, std::string>> found;
  // The empty list without a store is what lets `find` and `holds` use `store_` unchecked.
  if (store_ == nullptr || (req.Method() != "GET" && req.Method() != "HEAD") ||
      Live(pass.parts.path)) {
    return found;
  }
  std::vector<std::string> keys;
  // The key lacks the query, so a copy of /app.js must not answer for /app.js?v=2.
  if (pass.parts.query.empty()) keys.push_back(pass.key);
  const std::string front = pass.target.Text() + " /";
  if (Navigation(req.Header()) && (keys.empty() || keys.front() != front)) keys.push_back(front);
  const std::vector<std::string> encodings = Readable(req.Header());
  for (const std::string& key : keys) {
    for (const std::string& encoding : encodings) found.emplace_back(key, encoding);
  }
  return found;
}

std::unique_ptr<KeptFile> Console::find(const http::Request& req, const Pass& pass) {
  for (const auto& [key, encoding] : candidates(req, pass)) {
    if (std::unique_ptr<KeptFile> file = store_->open(key, encoding)) return file;
  }
  return nullptr;
}

bool Console::holds(const http::Request& req, const Pass& pass) {
  for (const auto& [key, encoding] : candidates(req, pass)) {
    if (store_->holds(key, encoding)) return true;
  }
  return false;
}

std::optional<http::Response> Console::serveKept(const http::Request& req, const Pass& pass) {
  // Shared, because the stream below reads from the open file after this method has returned.
  std::shared_ptr<KeptFile> file = find(req, pass);
  if (file == nullptr) return std::nullopt;
  store_->used(file->Name());
  const Heading& h = file->Head();
  http::Response res;
  res.headers.Set("Content-Type",
                  h.content_type.empty() ? "application/octet-stream" : h.content_type);
  if (!h.content_encoding.empty()) res.headers.Set("Content-Encoding", h.content_encoding);
  if (!h.etag.empty()) res.headers.Set("ETag", h.etag);
  if (!h.cache_control.empty()) res.headers.Set("Cache-Control", h.cache_control);
  if (!h.last_modified.empty()) res.headers.Set("Last-Modified", h.last_modified);
  // The copy was picked by Accept-Encoding, so caches must not give it to a browser that reads
  // other encodings.
  res.headers.Add("Vary", "Accept-Encoding");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.headers.Set("X-Quarnel-Stored", base::FormatHttpDate(h.stored_at));
  res.headers.Set("Accept-Ranges", "bytes");

  const Decision d = Decide(req.Method(), req.Header(), {h.etag, h.last_modified, h.size});
  res.status = d.status;
  if (!d.content_range.empty()) res.headers.Set("Content-Range", d.content_range);
  // None of these carries the kept body, so the fields that describe it are taken out; a 412 or
  // 416 gets a short text instead.
  if (d.status == 304 || d.status == 412 || d.status == 416) {
    for (const char* name : {"Content-Type", "Content-Encoding", "Accept-Ranges"}) {
      res.headers.Remove(name);
    }
    if (d.status == 304) return res;
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = d.status == 412 ? "412 Precondition Failed\n" : "416 Range Not Satisfiable\n";
    return res;
  }
  res.headers.Set("Content-Length", std::to_string(d.length));
  if (req.Method() == "HEAD") return res;
  // The body lies behind the heading in the file. For bytes=10-19 of a 100000-byte body, the start
  // is 10 past `BodyOffset` and the length is 10.
  const std::int64_t from = file->BodyOffset() + d.start;
  const std::int64_t length = d.length;
  res.stream = [file, from, length](http::ChunkWriter& w) -> base::Status {
    base::Status sent = w.WriteFile(file->Fd(), from, length);
    if (!sent.Ok()) return base::Wrap(sent.Err(), "a kept file of the console could not be sent");
    return base::OkStatus();
  };
  return res;
}

bool Console::isDown(const std::string& origin) {
  base::MutexLock lock(mu_);
  // Compared with the origin asked about, so one outage does not count against a newly named
  // origin.
  return down_ == origin;
}

void Console::wentDown(const std::string& origin, const base::Error& err) {
  std::optional<int> line;
  {
    base::MutexLock lock(mu_);
    // A further failure of the same origin leaves the probe time alone; otherwise steady requests
    // would keep pushing the next probe back.
    if (down_ != origin) {
      down_ = origin;
      next_probe_ = steady_() + kProbeGap;
      down_logged_ = false;
    }
    line = downLine();
  }
  if (line) warnDown(origin, err, *line);
}

void Console::stillDown(const std::string& origin, const base::Error& err) {
  std::optional<int> line;
  {
    base::MutexLock lock(mu_);
    // Requests may have cleared or replaced `down_` while the probe ran; its failure then says
    // nothing of the present outage.
    if (down_ == origin) line = downLine();
  }
  if (line) warnDown(origin, err, *line);
}

// With the clock standing still, 20 short outages give one line and 19 counted by `cameBack`. The
// first outage told after the minute reports 19, and the count starts again at 0.
std::optional<int> Console::downLine() {
  if (down_logged_) return std::nullopt;
  const base::SteadyTime now = steady_();
  if (now < quiet_until_) return std::nullopt;
  down_logged_ = true;
  quiet_until_ = now + kLogGap;
  return std::exchange(unlogged_, 0);
}

void Console::warnDown(const std::string& origin, const base::Error& err, int unlogged) {
  constexpr std::string_view kDown =
      "the console cannot be reached; pages opened through the bridge get the files it has kept";
  if (unlogged == 0) {
    log_.Warn(kDown, {{"console", origin}, {"error", err}});
  } else {
    log_.Warn(kDown, {{"console", origin}, {"error", err}, {"outagesNotLogged", unlogged}});
  }
}

void Console::cameBack(const std::string& origin) {
  {
    base::MutexLock lock(mu_);
    if (down_.empty()) return;
    // An answer from whichever origin ends the outage, not just from the one in `down_`.
    down_.clear();
    // An outage whose start was not told is not told to end either.
    if (!std::exchange(down_logged_, false)) {
      ++unlogged_;
      return;
    }
  }
  log_.Info("the console can be reached again", {{"console", origin}});
}

void Console::probe(const std::string& origin) {
  std::thread previous;
  {
    base::MutexLock lock(mu_);
    // Checked and set under one lock, so of several requests arriving together one starts the
    // probe.
    if (closed_ || probing_ || steady_() < next_probe_) return;
    probing_ = true;
    // The last probe's thread may be finished but not joined, and assigning over a joinable
    // `std::thread` ends the program.
    previous = std::move(prober_);
    prober_ = std::thread([this, origin] {
      // Starts as a failure, so that an exception before the result is set is not taken for the
      // console's return.
      std::optional<base::Error> failure = base::Error("the probe did not run");
      try {
        Outgoing out;
        out.method = "HEAD";
        out.url = origin + "/";
        const base::Context ctx = closing_.WithTimeout(kProbeLimit);
        base::Result<std::unique_ptr<Answer>> got = transport_->RoundTrip(ctx, out);
        // A 404 or 500 counts as being back too: the probe asks only whether an answer comes.
        failure = got.Ok() ? std::nullopt : std::optional<base::Error>(got.Err());
      } catch (const std::exception& e) {
        log_.Error("asking whether the console is back failed in an unexpected way",
                   {{"panic", e.what()}});
      }
      {
        base::MutexLock lock(mu_);
        probing_ = false;
        // Set before the outcome is told, in the same locked step that lets another probe start,
        // so the gap already holds for it.
        next_probe_ = steady_() + kProbeGap;
      }
      if (!failure) {
        cameBack(origin);
      } else if (!closing_.Done()) {
        stillDown(origin, *failure);
      }
    });
  }
  // Joined outside the lock, since the earlier thread may still need `mu_` in `cameBack` or
  // `stillDown`.
  if (previous.joinable()) previous.join();
}

}  // namespace quarnel::console
