// The JSON texts the node pushes to pages: disconnects, publications and error replies.
#include "hub/internal/messages.h"

#include "base/json_writer.h"

namespace quarnel::hub {

// The text has no "id", unlike the replies, since it answers no command.
std::string DisconnectPush(Disconnect d) {
  base::JsonWriter w;
  w.BeginObject().Key("push").BeginObject().Key("disconnect").BeginObject();
  w.Key("code").Int(d.code).Key("reason").String(d.reason);
  w.EndObject().EndObject().EndObject();
  return w.Take();
}

// `data` is written raw, so it must already be JSON or the whole message breaks; Node::Publish
// parses it before calling this.
std::string PublicationPush(std::string_view channel, std::uint64_t offset, std::string_view data) {
  base::JsonWriter w;
  w.BeginObject().Key("push").BeginObject().Key("channel").String(channel);
  w.Key("pub").BeginObject().Key("offset").Uint(offset).Key("data").Raw(data).EndObject();
  w.EndObject().EndObject();
  return w.Take();
}

// `id` repeats the number the page gave its command, so the page can match the error to it.
std::string ErrorReply(std::uint64_t id, int code, std::string_view message) {
  base::JsonWriter w;
  w.BeginObject().Key("id").Uint(id).Key("error").BeginObject();
  w.Key("code").Int(code).Key("message").String(message).EndObject().EndObject();
  return w.Take();
}

}  // namespace quarnel::hub
