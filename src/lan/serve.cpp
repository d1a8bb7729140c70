// Serving a pages' listener with its time limits and messages, over TLS on the encrypted port, and
// letting a patient request's body take as long as its bytes keep coming.
#include "lan/listeners.h"

namespace quarnel::lan {

namespace {

// The body window of a patient request.
constexpr auto kBodyWindow = std::chrono::seconds(10);

const http::Messages kMessages{
    .stopped = "a listener for the shop's pages stopped",
    .fault =
        "a request from the shop's pages made the bridge's listener fail; the request was "
        "dropped and the bridge goes on",
    .note = "the listener for the shop's pages",
};

}  // namespace

Gated Encrypted(Gated listener, http::TlsConfig tls) {
  listener.tls = std::make_shared<const http::TlsConfig>(std::move(tls));
  return listener;
}

base::Result<Server> Serve(Gated listener, http::Handler handler, base::Logger log, Timing timing) {
  Server served;
  served.stop_ = base::Context::Background().WithCancel();
  served.grace_ = timing.grace;
  http::Options options{
      .head_timeout = timing.head,
      .idle_timeout = timing.idle,
      .body_timeout = timing.body,
      .max_header_bytes = 16384,
      .tls = std::move(listener.tls),
      .log = std::move(log),
      .messages = kMessages,
      .context = served.stop_,
  };
  if (listener.gate != nullptr) {
    options.gate = [gate = listener.gate](const http::Endpoints& ends) {
      return gate->Admit(ends.remote_host);
    };
  }
  QUARNEL_ASSIGN_OR_RETURN(
      served.server_,
      http::Server::Serve(std::move(listener.listener), std::move(handler), std::move(options)));
  return served;
}

const std::string& Server::Addr() const {
  static const std::string kNone;
  return server_ != nullptr ? server_->Address() : kNone;
}

int Server::Port() const { return server_ != nullptr ? server_->Port() : 0; }

void Server::Close() {
  if (server_ == nullptr) return;
  stop_.Cancel();
  // What the grace leaves is cut; that is the close working, not failing.
  (void)server_->Close(grace_);
}

void Patient(http::Request& req) {
  if (req.HasBody()) req.Conn().RollReadDeadline(kBodyWindow);
}

}  // namespace quarnel::lan
