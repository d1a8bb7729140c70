// The server core's accepting thread, the threads of the admitted connections, their joining as
// they end, and the orderly close with a grace time.
#include "http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <system_error>
#include <thread>

#include "base/duration.h"
#include "base/mutex.h"
#include "base/sys_error.h"
#include "base/wake_fd.h"
#include "http/internal/address.h"
#include "http/internal/session.h"

namespace quarnel::http {

// What the accepting thread, the connection threads and `Close` share. A connection stays in
// `running` until its thread reports its end; the thread's handle then waits in `ended` for
// another thread to join it.
struct Server::Impl {
  Impl(Listener l, Handler handler, Options options, crypto::SslCtxPtr tls,
       std::unique_ptr<HangupWatcher> hangups, base::WakeFd wake)
      : listener(std::move(l)),
        serving(std::move(handler), std::move(options), std::move(tls), std::move(hangups)),
        wake(std::move(wake)) {}

  void acceptLoop();
  void startSession(int fd, Endpoints endpoints, std::unique_ptr<Admission> admission) EXCLUDES(mu);
  void sessionEnded(std::uint64_t id) EXCLUDES(mu);
  // Joins the threads of ended sessions.
  void reap() EXCLUDES(mu);

  struct Running {
    std::shared_ptr<Session> session;
    std::jthread thread;
  };

  Listener listener;
  Serving serving;
  // Members initialise in declaration order, so this and `port` must stay below `listener`. Being
  // copies, they still answer after `Close` has moved the listener out.
  const std::string address = listener.Address();
  const int port = listener.Port();
  const base::WakeFd wake;  // ends the accept loop's wait
  std::jthread acceptor;

  base::Mutex mu;
  std::condition_variable_any cv;  // a session ended
  std::map<std::uint64_t, Running> running GUARDED_BY(mu);
  std::vector<std::jthread> ended GUARDED_BY(mu);
  std::uint64_t next_id GUARDED_BY(mu) = 0;
  // Set by the first `Close`; a later call, such as the destructor's, returns Ok at once.
  bool closed GUARDED_BY(mu) = false;
};

// Runs on `acceptor` until it sees `closing` or accepting fails for good. One round takes at most
// one connection.
void Server::Impl::acceptLoop() {
  const Options& options = serving.options;
  const int fd = listener.fd_;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.Fd(), POLLIN, 0}};
    const int timeout = backoff.count() > 0 ? static_cast<int>(backoff.count()) : -1;
    const int r = ::poll(fds, 2, timeout);
    // Looked at before anything is accepted: `Close` sets the flag before it signals, so the wait
    // that the signal ends finds it set.
    if (serving.closing) return;
    if (r < 0 && errno != EINTR) {
      options.log.Error(options.messages.stopped,
                        {{"address", address}, {"error", base::SysReason(errno)}});
      return;
    }
    // These threads have already left `running`, so the joins are short. Without this, finished
    // threads would pile up until `Close`.
    reap();
    sockaddr_storage remote{};
    socklen_t remote_len = sizeof remote;
    // Reached after an interrupted `poll` too, or when the client has already gone. The listening
    // socket must therefore be non-blocking, as `Serve` makes it, or this call could hang past a
    // `Close`.
    const int conn = ::accept4(fd, reinterpret_cast<sockaddr*>(&remote), &remote_len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
          err == EPROTO) {
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: wait, longer each time, and try again.
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                           std::chrono::milliseconds(1000));
        continue;
      }
      // Connections already running go on; just the accepting ends, and `Close` can still join
      // this thread.
      options.log.Error(options.messages.stopped,
                        {{"address", address}, {"error", base::SysReason(err)}});
      return;
    }
    backoff = std::chrono::milliseconds(0);
    const int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    ::getsockname(conn, reinterpret_cast<sockaddr*>(&local), &local_len);
    const SocketAddress here = FromSockaddr(reinterpret_cast<sockaddr*>(&local));
    const SocketAddress there = FromSockaddr(reinterpret_cast<sockaddr*>(&remote));
    Endpoints endpoints{here.Text(), there.Text(), here.ip, there.ip};
    std::unique_ptr<Admission> admission;
    // The gate is the caller's code. An exception leaving this thread would end the process, so a
    // throw counts as a refusal.
    try {
      admission = options.gate ? options.gate(endpoints) : std::make_unique<Admission>();
    } catch (...) {
      admission = nullptr;
    }
    if (admission == nullptr) {
      ::close(conn);
      continue;
    }
    startSession(conn, std::move(endpoints), std::move(admission));
  }
}

// Runs on the accepting thread and takes over `fd` and the admission. The entry is stored before
// the thread starts, so `sessionEnded` can count on finding it.
void Server::Impl::startSession(int fd, Endpoints endpoints, std::unique_ptr<Admission> admission) {
  base::Result<base::WakeFd> wake_fd = base::WakeFd::Open();
  if (!wake_fd.Ok()) {
    // Without a wake-up its waits could not be ended: the connection is closed at once.
    ::close(fd);
    serving.options.log.Warn(serving.options.messages.note, {{"note", wake_fd.Err().Text()}});
    return;
  }
  auto session = std::make_shared<Session>(serving, fd, std::move(*wake_fd), std::move(endpoints),
                                           std::move(admission));
  base::MutexLock lock(mu);
  const std::uint64_t id = next_id++;
  Running& entry = running[id];
  entry.session = session;
  // The thread registers its own end; it cannot reach `running` before this lock is released.
  try {
    entry.thread = std::jthread([this, id, session] {
      session->Run();
      sessionEnded(id);
    });
  } catch (const std::system_error& e) {
    // No thread to be had: the connection is closed (and its admission released) at once.
    running.erase(id);
    serving.options.log.Warn(serving.options.messages.note, {{"note", e.what()}});
  }
}

// The last step of a connection's thread. The handle is moved to `ended` because a thread cannot
// join itself, which destroying its `jthread` here would attempt.
void Server::Impl::sessionEnded(std::uint64_t id) {
  // Declared outside the locked block, so this reference is dropped after `mu` is released.
  std::shared_ptr<Session> session;
  {
    base::MutexLock lock(mu);
    auto it = running.find(id);
    session = std::move(it->second.session);
    ended.push_back(std::move(it->second.thread));
    running.erase(it);
  }
  cv.notify_all();
}

// Takes the handles under the lock and joins them outside it, so that other sessions can register
// their end meanwhile.
void Server::Impl::reap() {
  std::vector<std::jthread> done;
  {
    base::MutexLock lock(mu);
    done.swap(ended);
  }
  // `done` joins each thread as it goes.
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { (void)Close(base::Duration{0}); }

// The steps that return an error come before the thread starts, so an error leaves no thread
// behind and the listener closes with its parameter.
base::Result<std::unique_ptr<Server>> Server::Serve(Listener listener, Handler handler,
                                                    Options options) {
  crypto::SslCtxPtr tls;
  if (options.tls != nullptr) {
    QUARNEL_ASSIGN_OR_RETURN(tls, MakeServerContext(*options.tls));
  }
  QUARNEL_ASSIGN_OR_RETURN(base::WakeFd wake, base::WakeFd::Open());
  QUARNEL_ASSIGN_OR_RETURN(std::unique_ptr<HangupWatcher> hangups, HangupWatcher::Start());
  const int fd = listener.fd_;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto impl = std::make_unique<Impl>(std::move(listener), std::move(handler), std::move(options),
                                     std::move(tls), std::move(hangups), std::move(wake));
  // The thread keeps the plain pointer: moving the `unique_ptr` into the `Server` does not move
  // the `Impl` itself.
  Impl* raw = impl.get();
  impl->acceptor = std::jthread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const std::string& Server::Address() const { return impl_->address; }
int Server::Port() const { return impl_->port; }

base::Status Server::Close(base::Duration grace) {
  Impl& s = *impl_;
  {
    base::MutexLock lock(s.mu);
    if (s.closed) return base::OkStatus();
    s.closed = true;
  }
  s.serving.closing = true;
  s.wake.Signal();
  // From here on no session can be added, so `running` can only shrink below. The listener is
  // closed next, before the grace begins, so new clients are turned away while old ones finish.
  s.acceptor.join();
  { Listener gone = std::move(s.listener); }

  std::size_t cut = 0;
  {
    base::MutexLock lock(s.mu);
    // `mu` is held over the loop, so no session can leave the map under it; the wait below
    // releases it, which lets `sessionEnded` in.
    for (auto& [id, entry] : s.running) entry.session->Closing();
    s.cv.wait_for(lock, grace, [&]() REQUIRES(s.mu) { return s.running.empty(); });
    // The grace is over: what still runs is cancelled and cut.
    cut = s.running.size();
    s.serving.ctx.Cancel();
    for (auto& [id, entry] : s.running) entry.session->Cut();
    // A cut session ends at its next wait; a handler that ignores its context holds us here.
    s.cv.wait(lock, [&]() REQUIRES(s.mu) { return s.running.empty(); });
  }
  // A thread that has left `running` may still be about to notify `cv`. Joining it here keeps the
  // `Impl` from being destroyed under it.
  s.reap();
  // One connection left after 300 ms gives "1 connection(s) still busy after 300ms of grace were
  // cut".
  if (cut > 0) {
    return base::Error(std::to_string(cut) + " connection(s) still busy after " +
                       base::DurationText(grace) + " of grace were cut");
  }
  return base::OkStatus();
}

}  // namespace quarnel::http
