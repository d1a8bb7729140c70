// The pass-through to the shop's web console.
//
// A browser on the shop's network (over TLS) or on this PC asks the bridge for a page that is
// not one of its own; `ServeHTTP` passes the request on to the console origin and its answer
// back, rewriting what would tie the page to the console's own address (Host, Origin,
// Referer on the way out; Location, Set-Cookie's Domain, HSTS and Alt-Svc on the way back).
// Answers worth keeping are copied into the kept-file `Store` as they stream. When the
// console cannot be reached, answers 504 while a copy is kept, or is slow to begin answering
// a page of which a copy is kept, the copy is served instead (marked with X-Quarnel-Stored),
// and a background probe, one at a time and at least 3 s apart, notices when the console is
// back. A request goes to the console origin with its own path and query and nowhere else: a
// target that would name more is answered 400, and neither that nor a browser's body that
// breaks off marks the console down. The down and back lines come at most once a minute. The
// pass-through never decides whether a caller may use it: the listeners' guard does.
//
// `ServeHTTP` runs on many request threads at once. The console must outlive its requests
// (close the servers that call it before destroying it); `Close` may be called from any
// thread once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "console/reach.h"
#include "console/store.h"
#include "console/transport.h"
#include "http/server.h"

namespace quarnel::console {

// "the console's address answered with a gateway timeout"
extern const base::Error ErrGatewayTimeout;

struct ConsoleOptions {
  // The console origin as text, asked at every request; none: always "".
  std::function<std::string()> origin;
  // The kept files; none: nothing is kept or served from copies.
  std::shared_ptr<Store> store;
  // None: the console transport, its dial guard `reach.Control`.
  std::shared_ptr<Transport> transport;
  Reach reach;
  base::Logger log;
  // How long a request for a page with a kept copy waits for the console's answer to begin.
  base::Duration first_answer = std::chrono::seconds(8);
  // The steady clock of the probes' gap and the down lines' quiet time, which a step of the wall
  // clock must not move; none: the system's.
  base::SteadyNowFn steady;
};

class Console {
 public:
  explicit Console(ConsoleOptions options);
  ~Console();  // closes
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  http::Response ServeHTTP(http::Request& req);
  // Ends a probe in flight and closes the transport's idle connections.
  void Close() EXCLUDES(mu_);

 private:
  struct Pass;
  http::Response passOn(http::Request& req, Pass& pass, bool held);
  http::Response answer(http::Request& req, Pass& pass, std::unique_ptr<Answer> got);
  http::Response failed(http::Request& req, const Pass& pass, const base::Error& err);
  // The kept copy for the request, or none.
  std::optional<http::Response> serveKept(const http::Request& req, const Pass& pass);
  std::unique_ptr<KeptFile> find(const http::Request& req, const Pass& pass);
  // Whether `find` would find a copy, asked of the store's index without opening it.
  bool holds(const http::Request& req, const Pass& pass);
  // The kept copies that may answer the request, as (key, encoding), best first.
  std::vector<std::pair<std::string, std::string>> candidates(const http::Request& req,
                                                              const Pass& pass);
  std::unique_ptr<Copy> keep(const Answer& got, const Pass& pass);

  bool isDown(const std::string& origin) EXCLUDES(mu_);
  void wentDown(const std::string& origin, const base::Error& err) EXCLUDES(mu_);
  void cameBack(const std::string& origin) EXCLUDES(mu_);
  // A failure while the console is down already: tells the outage when its line was held
  // back and the quiet time is over.
  void stillDown(const std::string& origin, const base::Error& err) EXCLUDES(mu_);
  // Whether the outage is told now, and then the outages left untold before it.
  std::optional<int> downLine() REQUIRES(mu_);
  void warnDown(const std::string& origin, const base::Error& err, int unlogged);
  void probe(const std::string& origin) EXCLUDES(mu_);

  const std::function<std::string()> origin_;
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<Transport> transport_;
  const Reach reach_;
  const base::Logger log_;
  const base::Duration first_answer_;
  const base::SteadyNowFn steady_;
  const base::Context closing_ = base::Context::Background().WithCancel();

  base::Mutex mu_;
  std::string down_ GUARDED_BY(mu_);  // the origin last found unreachable; "" while reachable
  base::SteadyTime next_probe_ GUARDED_BY(mu_){};
  bool probing_ GUARDED_BY(mu_) = false;
  // The log tells a console that comes and goes at most once a minute: an outage begun in
  // the quiet time is told once the quiet time is over and it still lasts; one that ends
  // before is only counted, and the next line says how many there were.
  bool down_logged_ GUARDED_BY(mu_) = false;  // the outage in `down_` was told
  base::SteadyTime quiet_until_ GUARDED_BY(mu_){};
  int unlogged_ GUARDED_BY(mu_) = 0;    // outages since the last line that were not told
  std::thread prober_ GUARDED_BY(mu_);  // the last probe's task
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace quarnel::console
