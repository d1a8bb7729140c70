// The node's loop and its orderly end.
#include "peers/internal/sib.h"

namespace quarnel::peers {

void Node::Run(const base::Context& parent) {
  const base::Context ctx = parent.WithCancel();
  std::shared_ptr<UdpSocket> udp;
  std::optional<http::Listener> tcp;
  {
    base::MutexLock lock(mu_);
    udp = udp_;
    tcp.swap(tcp_);
  }
  std::unique_ptr<http::Server> server;
  if (tcp) {
    auto served = serve(std::move(*tcp));
    if (served.Ok()) {
      server = std::move(*served);
    } else {
      log_.Error("the peer port stopped answering the siblings", {{"error", served.Err()}});
    }
  }
  if (udp) working_.Start([this, ctx, udp] { hearAnnouncements(ctx, *udp); });

  announce(ctx, udp.get());
  base::TimePoint next_tick = base::Clock::now() + kTickEvery;
  base::TimePoint next_announce = base::Clock::now() + kAnnounceEvery;
  for (;;) {
    const base::Wake::Woke woke = pokes_.WaitUntil(ctx, std::min(next_tick, next_announce));
    if (woke == base::Wake::Woke::kCancelled || ctx.Done()) break;
    const base::TimePoint now = base::Clock::now();
    if (woke == base::Wake::Woke::kNotified || now >= next_tick) {
      tick(ctx);
      next_tick = base::Clock::now() + kTickEvery;
    }
    if (now >= next_announce) {
      announce(ctx, udp.get());
      next_announce = std::max(next_announce + kAnnounceEvery, now);
    }
  }

  if (udp) udp->Close();
  // Close cuts what is left once the grace is over.
  if (server) (void)server->Close(kServerGrace);
  working_.WaitAll();
  keepSeqs(ctx.Detached(), true);
  {
    base::MutexLock lock(mu_);
    for (const auto& [id, s] : siblings_) s->client->CloseIdle();
  }
  ctx.Cancel();
}

}  // namespace quarnel::peers
