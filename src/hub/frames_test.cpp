/*
 * Checks the framing in both directions without a socket. Page frames are built byte by byte, fed
 * to a FrameReader and compared with the event that comes out, while the server's frames, close
 * payload and accept key are compared with bytes written out by hand.
 */
#include "hub/internal/frames.h"

#include <gtest/gtest.h>

namespace quarnel::hub {
namespace {

// A page's frame: masked, as RFC 6455 asks of clients.
std::string clientFrame(std::uint8_t first, std::string_view payload, bool masked = true) {
  // Builds only the 7-bit and 16-bit length forms, so a payload must stay under 65536 bytes.
  std::string f;
  f.push_back(static_cast<char>(first));
  const std::size_t n = payload.size();
  const char bit = masked ? static_cast<char>(0x80) : 0;
  if (n < 126) {
    f.push_back(static_cast<char>(bit | static_cast<char>(n)));
  } else {
    f.push_back(static_cast<char>(bit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  }
  const char mask[4] = {0x0f, 0x1e, 0x2d, 0x3c};
  if (masked) f.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) {
    f.push_back(masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i]);
  }
  return f;
}

TEST(FrameReaderTest, MessagesControlFramesAndFaults) {
  using Kind = FrameEvent::Kind;
  struct Case {
    std::string name;
    std::string bytes;
    Kind kind;
    std::string payload;
    int code;
  };
  // 300 is past 125, so this takes the 16-bit length form, yet stays under the reader's limit of
  // 512.
  const std::string big(300, 'x');
  const std::vector<Case> cases = {
      {"a text message", clientFrame(0x81, "{\"id\":1}"), Kind::kText, "{\"id\":1}", 0},
      {"a long one", clientFrame(0x81, big), Kind::kText, big, 0},
      {"in fragments with a ping between",
       clientFrame(0x01, "{\"a\"") + clientFrame(0x89, "p") + clientFrame(0x80, ":1}"), Kind::kPing,
       "p", 0},
      {"a close", clientFrame(0x88, std::string("\x03\xe8", 2)), Kind::kClose, "", 1000},
      {"a frame not masked", clientFrame(0x81, "{}", false), Kind::kFailure, "", 1002},
      {"a binary frame", clientFrame(0x82, "{}"), Kind::kFailure, "", 1003},
      {"not UTF-8", clientFrame(0x81, "\xff"), Kind::kFailure, "", 1007},
      {"larger than a page may send", clientFrame(0x81, std::string(513, 'x')), Kind::kFailure, "",
       1009},
      {"a continuation without a start", clientFrame(0x80, "x"), Kind::kFailure, "", 1002},
      {"half a frame", clientFrame(0x81, "{}").substr(0, 4), Kind::kNone, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is inclusive: 512 bytes would pass, and the case with 513 fails.
    FrameReader reader(512);
    reader.Feed(c.bytes);
    const FrameEvent e = reader.Next();
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.payload, c.payload);
    EXPECT_EQ(e.code, c.code);
    // The ping comes out first although it arrived inside the message. The second call must still
    // join the fragments around it.
    if (c.name.starts_with("in fragments")) {
      const FrameEvent whole = reader.Next();
      EXPECT_EQ(whole.kind, Kind::kText);
      EXPECT_EQ(whole.payload, "{\"a\":1}");
    }
  }
}

TEST(FrameReaderTest, TheServersFramesAndTheUpgradesKey) {
  std::string out;
  AppendFrame(out, kOpText, std::string(200, 'y'));
  // 0x81 is a final text frame, 0x7e announces a 16-bit length, and 0x00c8 is 200. With these 4
  // bytes the frame is 204 long.
  EXPECT_EQ(out.substr(0, 4), std::string("\x81\x7e\x00\xc8", 4));
  EXPECT_EQ(out.size(), 204u);
  EXPECT_EQ(ClosePayload(3001, "shutdown"), std::string("\x0b\xb9shutdown", 10));
  // RFC 6455's own example.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace quarnel::hub
