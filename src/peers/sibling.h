// The shop's list of this bridge's siblings as the server sends it in its sync answer, and the
// kept form of the taken entries (the setting "siblings.list"; the node keeps an entry left out
// there as a record of its id alone).
//
// `Parse` takes the usable entries and gives one problem text for each entry it leaves out, and
// the ids those name; it never fails as a whole. `WriteSiblings` and `ReadSiblings` are the kept form, read back
// without `Parse` (the node checks each entry's key again). Pure functions: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::peers {

// One printer of a sibling.
struct Printer {
  std::string id;
  std::string name;
  std::string transport;  // "tcp" marks a network printer that siblings may drive
  std::string address;
  std::string serial;  // raw JSON text as listed; empty when absent

  bool operator==(const Printer&) const = default;
};

// One taken entry of the list.
struct Sibling {
  std::string id;
  std::string name;
  std::string role;
  std::optional<std::int64_t> rank;
  std::string public_key;  // the trimmed standard Base64 text
  std::vector<std::string> addresses;  // private IPv4, canonical dotted form, at most 8
  std::optional<int> peer_port;
  std::vector<Printer> printers;  // at most 64

  // The Ed25519 public key, or "its public key is not an Ed25519 key in base64".
  base::Result<std::array<std::uint8_t, 32>> Key() const;

  bool operator==(const Sibling&) const = default;
};

inline constexpr std::size_t kMaxSiblings = 8;

struct ParsedSiblings {
  std::vector<Sibling> siblings;      // the taken entries, at most kMaxSiblings, in list order
  std::vector<std::string> problems;  // "siblings[3] is left out: it has no id", in list order
  // The ids that entries left out name (a key missing or not Ed25519, listed ninth, an id too
  // long...), once each, in list order, but this bridge's and those a taken entry names. The
  // list still names these siblings: what this bridge handed to them is not ended for it.
  std::vector<std::string> left_out;
  bool listed = false;  // false: the caller keeps the siblings it has
};

// Reads the raw JSON of the sync answer's "siblings" for the bridge `self`.
ParsedSiblings Parse(std::string_view raw, std::string_view self);

// The kept form: a compact JSON list of the records, keys in field order, "serial" left out
// when empty.
std::string WriteSiblings(const std::vector<Sibling>& siblings);
// Reads the kept form; an error when the text is not such a list.
base::Result<std::vector<Sibling>> ReadSiblings(std::string_view json);

}  // namespace quarnel::peers
