// A seat: one node with its hooks, made once and reused by later hubs, and the hub state of
// the hub that holds it now. The pool keeps the seats no hub holds.
#pragma once

#include <memory>
#include <set>

#include "base/bytes.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "hub/hub.h"
#include "hub/internal/node.h"

namespace quarnel::hub {

// What one running hub holds; shared by its handlers and the hooks that serve it.
struct HubState {
  std::string bridge_id;
  base::Logger log;
  std::function<void()> on_connect;
  base::WallNowFn now;  // the tokens' clock
  base::Bytes key;  // signs and checks this hub's tokens; never stored
};

struct Seat {
  std::shared_ptr<Node> node;
  base::Mutex mu;
  std::set<std::shared_ptr<Client>> clients GUARDED_BY(mu);
  // The holding hub, or none, and the clocks of the hub that holds the seat or held it last,
  // which the node reads on every turn of every connection; a hub takes the seat with its clocks
  // in one step. A plain lock rather than an atomic shared_ptr: libstdc++ 12 releases such a
  // load with a relaxed operation, which orders it before no later store.
  base::Mutex holder_mu;
  std::shared_ptr<const HubState> holder GUARDED_BY(holder_mu);
  base::WallNowFn now GUARDED_BY(holder_mu) = base::WallNow();
  base::SteadyNowFn steady GUARDED_BY(holder_mu) = base::SteadyNow();

  // The holding hub's state, or none: every hook and route looks here first.
  std::shared_ptr<const HubState> Holder() EXCLUDES(holder_mu) {
    base::MutexLock lock(holder_mu);
    return holder;
  }
};

// The claims of a token signed with the state's key, checked as the hub's own.
base::Result<Claims> ReadToken(const HubState& state, std::string_view token);

// A short text answer that no one keeps: how the hub's routes refuse.
http::Response PlainAnswer(int status, std::string_view text);

// The transports over a node, each one handler's work (websocket.cpp, streams.cpp).
http::Response ServeWebSocket(const std::shared_ptr<Node>& node, http::Request& req);
enum class StreamForm { kLines, kEvents };
http::Response ServeStream(const std::shared_ptr<Node>& node, http::Request& req, StreamForm form);
http::Response ServeEmulation(const std::shared_ptr<Node>& node, http::Request& req);

}  // namespace quarnel::hub
