// The signed announcement: the text its signature covers, making and writing one, and reading a
// datagram back with its clock and signature checked.
#include "peers/announcement.h"

#include <boost/json.hpp>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/time_text.h"
#include "crypto/ed25519.h"
#include "netif/ip.h"
#include "peers/internal/reading.h"

namespace quarnel::peers {

namespace json = boost::json;

namespace {

// The same in every bridge and used for nothing else, so that a signature made for another
// purpose with the pairing key is never taken for an announcement.
constexpr std::string_view kLabel = "quarnel-peer-announce-v01";
// The label is part of the signed text, so bridges with different labels cannot verify each
// other's announcements.
static_assert(kLabel.size() == 25);

constexpr std::size_t kMaxBridgeId = 64;
constexpr std::size_t kMaxAnnouncedAddresses = 8;
// A 64-byte signature takes 88 characters in Base64; the limit bounds what is later decoded.
constexpr std::size_t kMaxSignature = 128;
// A time in whole seconds with an offset takes 25 characters, and one in UTC with five decimals
// takes 26.
constexpr std::size_t kMaxAt = 26;
constexpr base::Duration kClockSlack = std::chrono::minutes(5);

const base::Error errNotAnnouncement("not an announcement");

// The members as Go's decoder would take them: a missing or null member leaves its zero value,
// a member of the wrong kind fails the whole datagram, unknown members are ignored.
base::Status fill(const json::object& o, Announcement& a) {
  for (const auto& [key, v] : o) {
    if (v.is_null()) continue;
    if (key == "v") {
      // The JSON library holds a number written as 1.0 as a double, so it is refused although its
      // value is whole.
      if (!v.is_int64()) return errNotAnnouncement;
      a.v = v.get_int64();
    } else if (key == "bridgeId") {
      if (!v.is_string()) return errNotAnnouncement;
      a.bridge_id = std::string(v.get_string());
    } else if (key == "at") {
      if (!v.is_string()) return errNotAnnouncement;
      a.at = std::string(v.get_string());
    } else if (key == "seq") {
      // The parser yields an unsigned value only above the signed range, so an ordinary 42 arrives
      // through the signed branch, where negatives are refused.
      if (v.is_uint64()) {
        a.seq = v.get_uint64();
      } else if (v.is_int64() && v.get_int64() >= 0) {
        a.seq = static_cast<std::uint64_t>(v.get_int64());
      } else {
        return errNotAnnouncement;
      }
    } else if (key == "peerPort") {
      if (!v.is_int64()) return errNotAnnouncement;
      a.peer_port = v.get_int64();
    } else if (key == "addresses") {
      if (!v.is_array()) return errNotAnnouncement;
      a.addresses.clear();
      for (const json::value& item : v.get_array()) {
        if (!item.is_string()) return errNotAnnouncement;
        a.addresses.emplace_back(item.get_string());
      }
    } else if (key == "rev") {
      if (!v.is_int64()) return errNotAnnouncement;
      a.rev = v.get_int64();
    } else if (key == "signature") {
      if (!v.is_string()) return errNotAnnouncement;
      a.signature = std::string(v.get_string());
    }
  }
  return base::OkStatus();
}

bool canonicalIPv4(std::string_view text) {
  const std::optional<netif::IP> ip = netif::ParseIP(text);
  if (!ip || ip->size() != 4) return false;
  return netif::Dotted({(*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3]}) == text;
}

}  // namespace

// Callers recognise this case with base::Is, because its error also carries the announcement that
// was read.
const base::Error errClockApart("its clock is more than 5 minutes from this one");

std::string AnnounceText(std::string_view bridge_id, std::string_view at, std::uint64_t seq,
                         std::int64_t peer_port, const std::vector<std::string>& addresses,
                         std::int64_t rev) {
  // Signer and verifier both build their text here, so any change in order or separators breaks
  // verification between bridges that differ in it. An empty address list still leaves its line:
  // port 2 and revision 0 end as "2", an empty line and "0".
  std::string text;
  text.reserve(128);
  text.append(kLabel).append("\n").append(bridge_id).append("\n").append(at).append("\n");
  text.append(std::to_string(seq)).append("\n").append(std::to_string(peer_port)).append("\n");
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) text.append(",");
    text.append(addresses[i]);
  }
  text.append("\n").append(std::to_string(rev));
  return text;
}

base::Result<Announcement> Announce(std::span<const std::uint8_t> key, std::string_view bridge_id,
                                    base::WallTime at, std::uint64_t seq, std::int64_t peer_port,
                                    const std::vector<std::string>& addresses, std::int64_t rev) {
  QUARNEL_ASSIGN_OR_RETURN(crypto::KeyPtr pkey, crypto::PairingKey(key));
  // The values follow the declaration order of Announcement's fields, so the two must change
  // together.
  Announcement a{1, std::string(bridge_id), base::FormatRfc3339Utc(at, base::Fraction::kNone),
                 seq, peer_port, addresses, rev, ""};
  // The signature covers a.at, the text as sent, and not the time it came from, which may hold
  // fractions of a second.
  const std::optional<base::Bytes> signature = crypto::SignEd25519(
      pkey.get(), AnnounceText(a.bridge_id, a.at, seq, peer_port, addresses, rev));
  if (!signature) return crypto::OpenSslError("the text could not be signed");
  a.signature = base::Base64Encode(*signature, base::Base64::kStd);
  return a;
}

std::string EncodeAnnouncement(const Announcement& a) {
  base::JsonWriter w;
  w.BeginObject().Key("v").Int(a.v).Key("bridgeId").String(a.bridge_id).Key("at").String(a.at);
  w.Key("seq").Uint(a.seq).Key("peerPort").Int(a.peer_port).Key("addresses").BeginArray();
  for (const std::string& address : a.addresses) w.String(address);
  w.EndArray().Key("rev").Int(a.rev).Key("signature").String(a.signature).EndObject();
  return w.Take();
}

// The size is checked before any parsing, and the clock last, so that an error about the clock can
// carry a fully checked announcement. The signature is not verified here: the caller must also
// pass the result to verifyAnnouncement with the sender's key.
base::Result<ReadAnnouncement> readAnnouncement(std::string_view datagram, base::WallTime now) {
  if (datagram.size() > kMaxAnnouncementBytes) return base::Error("too large");
  auto parsed = base::ParseJson(datagram);
  if (!parsed.Ok() || !parsed->is_object()) return errNotAnnouncement;
  ReadAnnouncement out;
  Announcement& a = out.announcement;
  // Missing members keep their zero values, so the checks below also catch an absent version,
  // bridge id, port or time. An absent seq or rev reads as 0.
  QUARNEL_RETURN_IF_ERROR(fill(parsed->get_object(), a));
  if (a.v != 1) return base::Error("not version 1");
  if (a.bridge_id.empty() || a.bridge_id.size() > kMaxBridgeId) return base::Error("no bridge id");
  if (a.peer_port < 1 || a.peer_port > 65535) return base::Error("no peer port");
  if (a.addresses.size() > kMaxAnnouncedAddresses) return base::Error("too many addresses");
  if (a.rev < 0 || a.signature.size() > kMaxSignature) return errNotAnnouncement;
  for (const std::string& address : a.addresses) {
    if (!canonicalIPv4(address)) return base::Error("an address that is not IPv4");
  }
  if (a.at.size() > kMaxAt) return base::Error("no time");
  auto at = base::ParseRfc3339(a.at);
  if (!at.Ok()) return base::Error("no time");
  out.at = at->at;
  // Positive when the sender's clock is behind: a datagram stamped 12:00:00 and read at 12:05:01
  // is 5 minutes and 1 second apart, and refused.
  out.apart = now - at->at;
  if (clocksApart(out.apart)) {
    // The payload lets the caller still see who sent the announcement and how far apart the clocks
    // are.
    return base::Error::WithPayload(errClockApart.Text(), std::move(out), errClockApart);
  }
  return out;
}

// Exactly 5 minutes either way is still accepted.
bool clocksApart(base::Duration apart) { return apart > kClockSlack || apart < -kClockSlack; }

// The text is rebuilt from the fields as read, so a change to any signed field fails. Undecodable
// Base64 counts as a bad signature, not as a separate error.
bool verifyAnnouncement(const Announcement& a, EVP_PKEY* key) {
  auto signature = base::Base64Decode(a.signature, base::Base64::kStd);
  if (!signature.Ok()) return false;
  return crypto::VerifyEd25519(
      key, AnnounceText(a.bridge_id, a.at, a.seq, a.peer_port, a.addresses, a.rev), *signature);
}

}  // namespace quarnel::peers
