// The node's loop and its orderly end.
#include "peers/internal/announcer.h"
#include "peers/internal/opened_port.h"
#include "peers/internal/own_stops.h"
#include "peers/internal/peer_server.h"
#include "peers/internal/receiver.h"
#include "peers/internal/roster.h"
#include "peers/internal/tasks.h"

namespace quarnel::peers {

namespace {

constexpr base::Duration kAnnounceEvery = std::chrono::seconds(2);
constexpr base::Duration kTickEvery = std::chrono::milliseconds(500);
constexpr base::Duration kServerGrace = std::chrono::seconds(1);

}  // namespace

void Node::Run(const base::Context& parent) {
  const base::Context ctx = parent.WithCancel();
  OpenedPort::Sockets opened = opened_->take();
  const std::shared_ptr<UdpSocket> udp = std::move(opened.udp);
  const int port = opened.port;
  std::unique_ptr<http::Server> server;
  if (opened.tcp) {
    auto served = server_->serve(std::move(*opened.tcp));
    if (served.Ok()) {
      server = std::move(*served);
    } else {
      basics_->log.Error("the peer port stopped answering the siblings", {{"error", served.Err()}});
    }
  }
  stops_->StartWatching();  // where the node was never opened
  if (udp) working_->Start([this, ctx, udp] { receiver_->hear(ctx, *udp); });

  announcer_->announce(ctx, udp.get(), port);
  // On the system's steady clock, on which the pokes' wait ends: a step of the PC's clock
  // neither holds up nor hurries a tick or an announcement.
  base::SteadyTime next_tick = base::SteadyClock::now() + kTickEvery;
  base::SteadyTime next_announce = base::SteadyClock::now() + kAnnounceEvery;
  for (;;) {
    const base::Wake::Woke woke = pokes_.WaitUntil(ctx, std::min(next_tick, next_announce));
    if (woke == base::Wake::Woke::kCancelled || ctx.Done()) break;
    const base::SteadyTime now = base::SteadyClock::now();
    if (woke == base::Wake::Woke::kNotified || now >= next_tick) {
      tick(ctx);
      next_tick = base::SteadyClock::now() + kTickEvery;
    }
    if (now >= next_announce) {
      announcer_->announce(ctx, udp.get(), port);
      next_announce = std::max(next_announce + kAnnounceEvery, now);
    }
  }

  if (udp) udp->Close();
  // Close cuts what is left once the grace is over.
  if (server) (void)server->Close(kServerGrace);
  working_->WaitAll();
  receiver_->keepSeqs(ctx.Detached(), true);
  roster_->closeIdle();
  stops_->StopWatching();
  ctx.Cancel();
}

}  // namespace quarnel::peers
