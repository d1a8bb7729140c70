// The signed UDP announcement that every bridge sends its siblings every 2 seconds: its
// fields, the text its signature covers, and its JSON form (at most 1200 bytes).
//
// Pure functions: any thread may call them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace quarnel::peers {

inline constexpr std::size_t kMaxAnnouncementBytes = 1200;

struct Announcement {
  std::int64_t v = 0;
  std::string bridge_id;
  std::string at;  // RFC 3339, as sent
  std::uint64_t seq = 0;
  std::int64_t peer_port = 0;
  std::vector<std::string> addresses;
  std::int64_t rev = 0;
  std::string signature;  // standard Base64 of 64 bytes

  bool operator==(const Announcement&) const = default;
};

// The seven lines the signature covers: the announcement label, the bridge id, `at`, the
// sequence, the port, the addresses joined by "," and the revision, joined by line feeds.
std::string AnnounceText(std::string_view bridge_id, std::string_view at, std::uint64_t seq,
                         std::int64_t peer_port, const std::vector<std::string>& addresses,
                         std::int64_t rev);

// A signed announcement, version 1, `at` the time in UTC with whole seconds. `key` is the
// 64-byte pairing key.
base::Result<Announcement> Announce(std::span<const std::uint8_t> key, std::string_view bridge_id,
                                    base::WallTime at, std::uint64_t seq, std::int64_t peer_port,
                                    const std::vector<std::string>& addresses, std::int64_t rev);

// The JSON form, keys in field order.
std::string EncodeAnnouncement(const Announcement& a);

}  // namespace quarnel::peers
