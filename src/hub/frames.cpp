// WebSocket framing on the server's side: reading a page's masked frames into whole messages,
// writing frames and close payloads, and the handshake's accept key.
#include "hub/internal/frames.h"

#include "base/base64.h"
#include "base/utf8.h"
#include "crypto/sha1.h"

namespace quarnel::hub {

namespace {

constexpr int kProtocolError = 1002;
constexpr int kUnsupportedData = 1003;
constexpr int kInvalidPayload = 1007;
constexpr int kTooBig = 1009;

FrameEvent failure(int code) {
  FrameEvent e;
  e.kind = FrameEvent::Kind::kFailure;
  e.code = code;
  return e;
}

}  // namespace

// Each turn of the loop parses one frame from the front of in_. When the header or payload is not
// all there yet it returns an empty event and leaves in_ as it is, so the next call starts again
// at the frame's first byte.
FrameEvent FrameReader::Next() {
  for (;;) {
    if (in_.size() < 2) return {};
    const auto b0 = static_cast<std::uint8_t>(in_[0]);
    const auto b1 = static_cast<std::uint8_t>(in_[1]);
    const bool fin = (b0 & 0x80) != 0;
    const std::uint8_t opcode = b0 & 0x0F;
    if ((b0 & 0x70) != 0) return failure(kProtocolError);  // no extension was agreed
    if ((b1 & 0x80) == 0) return failure(kProtocolError);  // a client's frames are masked
    std::uint64_t length = b1 & 0x7F;
    std::size_t head = 2;
    // A length of 126 or 127 is a marker: the real length follows in 2 or 8 bytes, high byte
    // first. A 300-byte payload has the bytes 1 and 44, and 1 * 256 + 44 = 300.
    if (length == 126) {
      if (in_.size() < 4) return {};
      length = (std::uint64_t{static_cast<std::uint8_t>(in_[2])} << 8) |
               static_cast<std::uint8_t>(in_[3]);
      head = 4;
    } else if (length == 127) {
      if (in_.size() < 10) return {};
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<std::uint8_t>(in_[i]);
      head = 10;
    }
    const bool control = (opcode & 0x8) != 0;
    if (control && (!fin || length > 125)) return failure(kProtocolError);
    // Checked before the bytes arrive, so a large frame is never held.
    if (!control && message_.size() + length > max_message_) return failure(kTooBig);
    if (in_.size() < head + 4 + length) return {};
    // The mask points into in_, so the payload must be unmasked before the erase below moves those
    // bytes.
    const char* mask = in_.data() + head;
    std::string payload = in_.substr(head + 4, static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
    in_.erase(0, head + 4 + static_cast<std::size_t>(length));

    switch (opcode) {
      case 0x0:  // continuation
        if (!in_message_) return failure(kProtocolError);
        message_ += payload;
        break;
      case 0x1:  // text
        if (in_message_) return failure(kProtocolError);
        in_message_ = true;
        message_ = std::move(payload);
        break;
      case 0x2:  // binary: the protocol is JSON text
        return failure(kUnsupportedData);
      case 0x8: {
        FrameEvent e;
        e.kind = FrameEvent::Kind::kClose;
        // The bytes 0x03 0xE8 give 3 * 256 + 232 = 1000. A payload too short for a code reports
        // 1005, the code for none given.
        e.code = payload.size() >= 2 ? (static_cast<std::uint8_t>(payload[0]) << 8) |
                                           static_cast<std::uint8_t>(payload[1])
                                     : 1005;
        return e;
      }
      case 0x9: {
        FrameEvent e;
        e.kind = FrameEvent::Kind::kPing;
        e.payload = std::move(payload);
        return e;
      }
      case 0xA:
        // A pong needs no answer, and a message still in fragments is left as it was.
        continue;
      default:
        return failure(kProtocolError);
    }
    // UTF-8 is checked on the joined message only, as a character may be split between two
    // fragments.
    if (!fin) continue;
    in_message_ = false;
    if (!base::ValidUtf8(message_)) return failure(kInvalidPayload);
    FrameEvent e;
    e.kind = FrameEvent::Kind::kText;
    e.payload = std::move(message_);
    // A moved-from string has no certain content, and its size counts toward the next message's
    // limit.
    message_.clear();
    return e;
  }
}

// Writes one whole, unmasked frame with the shortest length form that fits.
void AppendFrame(std::string& out, std::uint8_t opcode, std::string_view payload) {
  out.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
    }
  }
  out.append(payload);
}

std::string ClosePayload(int code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>((code >> 8) & 0xFF));
  p.push_back(static_cast<char>(code & 0xFF));
  // A control frame holds at most 125 bytes, and the code takes 2 of them.
  p.append(reason.substr(0, 123));
  return p;
}

// The key is hashed as the text the page sent, without decoding it from base64 first.
std::string AcceptKey(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  return base::Base64Encode(crypto::Sha1(text), base::Base64::kStd);
}

}  // namespace quarnel::hub
