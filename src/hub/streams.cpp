// The one-way transports: HTTP streaming (one JSON message per line of a chunked answer) and
// server-sent events (one message per event). The connect command comes with the request;
// the page's later commands (pong, refresh) come through the emulation endpoint, naming the
// connection by the client id of its connect reply, from the remote address of the stream's
// own request: a client id seen elsewhere gives no other device a say over the connection.
#include <boost/url/parse.hpp>

#include "base/json_read.h"
#include "http/errors.h"
#include "hub/internal/seat.h"

namespace quarnel::hub {

namespace {

// The request's body, or the answer that refuses it.
std::variant<std::string, http::Response> bodyOf(http::Request& req) {
  base::Result<std::string> body = req.ReadBody(kMaxCommandBytes);
  if (body.Ok()) return std::move(*body);
  if (base::Is(body.Err(), http::ErrBodyTooLarge)) {
    return PlainAnswer(413, "a hub command is at most 16384 bytes");
  }
  return PlainAnswer(400, "the request did not arrive whole");
}

// The address a request came from, without its port.
std::string remoteOf(const http::Request& req) {
  const http::Endpoints& ends = req.Info().endpoints;
  return ends.remote_host.empty() ? ends.remote_address : ends.remote_host;
}

// The SSE transport's connect command, for a page whose EventSource can only GET: the query
// parameter "connect".
std::optional<std::string> connectParameter(const std::string& target) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  auto params = url->params();
  auto it = params.find("connect");
  if (it == params.end() || !(*it).has_value) return std::nullopt;
  return std::string((*it).value);
}

base::Status stream(Node& node, const base::Context& ctx, const std::string& command,
                    const std::string& remote, StreamForm form, http::ChunkWriter& w) {
  const std::shared_ptr<Client> client = node.Open(nullptr, nullptr, remote);
  node.Command(client, command);
  for (;;) {
    // The page left, or the server closes.
    if (ctx.Done()) node.Disconnect(client, kShutdown);
    node.Tick(client);
    Client::Batch batch = client->Take();
    std::string out;
    for (const Client::Message& m : batch.messages) {
      if (form == StreamForm::kLines) {
        out.append(*m).push_back('\n');
      } else {
        out.append("data: ").append(*m).append("\n\n");
      }
    }
    if (!out.empty()) {
      w.Conn().SetWriteDeadline(base::SteadyClock::now() + kWriteTime);
      const bool written = w.Write(out).Ok();
      w.Conn().ClearWriteDeadline();
      if (!written) break;
    }
    if (batch.end || ctx.Done()) break;
    client->WaitFor(ctx, base::SteadyClock::now() + node.UntilDue(client));
  }
  node.Gone(client);
  return base::OkStatus();
}

}  // namespace

http::Response ServeStream(const std::shared_ptr<Node>& node, http::Request& req, StreamForm form) {
  std::string command;
  if (req.Method() == "POST") {
    auto body = bodyOf(req);
    if (auto* refused = std::get_if<http::Response>(&body)) return std::move(*refused);
    command = std::move(std::get<std::string>(body));
  } else if (req.Method() == "GET" && form == StreamForm::kEvents) {
    std::optional<std::string> param = connectParameter(req.Target());
    if (!param) return PlainAnswer(400, "the connect command is missing");
    command = std::move(*param);
  } else {
    http::Response res = PlainAnswer(405, "this route takes a connect command");
    res.headers.Set("Allow", form == StreamForm::kEvents ? "GET, POST" : "POST");
    return res;
  }
  if (command.size() > kMaxCommandBytes)
    return PlainAnswer(413, "a hub command is at most 16384 bytes");
  http::Response res;
  res.headers.Set("Content-Type",
                  form == StreamForm::kLines ? "application/x-ndjson" : "text/event-stream");
  res.headers.Set("Cache-Control", "no-store");
  res.stream = [node, ctx = req.Context(), command = std::move(command), remote = remoteOf(req),
                form](http::ChunkWriter& w) {
    return stream(*node, ctx, command, remote, form, w);
  };
  return res;
}

http::Response ServeEmulation(const std::shared_ptr<Node>& node, http::Request& req) {
  if (req.Method() != "POST") {
    http::Response res = PlainAnswer(405, "this route takes a hub command");
    res.headers.Set("Allow", "POST");
    return res;
  }
  auto body = bodyOf(req);
  if (auto* refused = std::get_if<http::Response>(&body)) return std::move(*refused);
  const std::string& text = std::get<std::string>(body);
  base::Result<std::vector<base::RawMember>> members = base::ScanObject(text);
  const std::string_view* id = members.Ok() ? base::FindMember(*members, "client") : nullptr;
  const std::string_view* command = members.Ok() ? base::FindMember(*members, "command") : nullptr;
  base::Result<boost::json::value> client_id =
      id == nullptr ? base::Result<boost::json::value>(base::Error("none")) : base::ParseJson(*id);
  if (command == nullptr || !client_id.Ok() || !client_id->is_string()) {
    return PlainAnswer(400, "the request is not a hub command");
  }
  std::shared_ptr<Client> client =
      node->FindStream(std::string_view(client_id->get_string()), remoteOf(req));
  if (client == nullptr) return PlainAnswer(404, "this connection is not known to the hub");
  node->Command(client, *command);
  http::Response res;
  res.status = 204;
  res.headers.Set("Cache-Control", "no-store");
  return res;
}

}  // namespace quarnel::hub
