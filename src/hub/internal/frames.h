// RFC 6455 framing, the server's side: reading a page's (masked) frames into whole messages,
// and writing unmasked frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel::hub {

// What one step of reading gives.
struct FrameEvent {
  enum class Kind {
    kNone,     // more bytes needed
    kText,     // a whole text message in `payload`
    kPing,     // a ping; `payload` goes back in the pong
    kPong,     // ignored
    kClose,    // the page closes; `code` its code (1005 when none)
    kFailure,  // the page broke the protocol; close with `code`
  };
  Kind kind = Kind::kNone;
  std::string payload;
  int code = 0;
};

class FrameReader {
 public:
  explicit FrameReader(std::size_t max_message) : max_message_(max_message) {}
  // Takes bytes from the page.
  void Feed(std::string_view bytes) { in_.append(bytes); }
  // The next event of the bytes fed so far.
  FrameEvent Next();

 private:
  const std::size_t max_message_;
  std::string in_;
  std::string message_;  // the text message being put together from its fragments
  bool in_message_ = false;
};

// Opcodes the server writes.
inline constexpr std::uint8_t kOpText = 0x1;
inline constexpr std::uint8_t kOpClose = 0x8;
inline constexpr std::uint8_t kOpPong = 0xA;

// Appends one final, unmasked frame.
void AppendFrame(std::string& out, std::uint8_t opcode, std::string_view payload);
// A close frame's payload: the code and the reason.
std::string ClosePayload(int code, std::string_view reason);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);

}  // namespace quarnel::hub
