// Loading the authority from the store's settings: the current one, one set aside earlier that the
// clock is within again, or a new one, with at most 16 kept.
#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "lanca/authority.h"
#include "lanca/internal/profiles.h"
#include "lanca/internal/stored.h"

namespace quarnel::lanca {

// `Load` returns this with the dates added to the text, so callers must tell it by `base::Is`.
const base::Error ErrClockBefore(
    "the PC's clock is before this bridge's certificate authority was made");

namespace {

using internal::Stored;

constexpr std::string_view kRootKey = "lanca.root";
constexpr std::string_view kIntermediateKey = "lanca.intermediate";
constexpr std::string_view kKeyKey = "lanca.key";
constexpr std::string_view kAsideKey = "lanca.aside";
// Counts the current authority when it can be read, and each record set aside whether it can or
// not. With 15 a new one may still be made; with 16 it is refused.
constexpr std::size_t kMostKept = 16;

// A record set aside that cannot be read is still written back with the others, but cannot be
// chosen.
struct Candidate {
  Stored stored;
  std::shared_ptr<const Authority> authority;  // null when the record cannot be read
};

base::Result<Bytes> bytesMember(const boost::json::object& record, std::string_view name) {
  const boost::json::value* v = record.if_contains(name);
  if (v == nullptr || !v->is_string()) {
    return base::Error(fmt::format("a record has no text member \"{}\"", name));
  }
  auto bytes = base::Base64Decode(std::string_view(v->as_string()), base::Base64::kStd);
  if (!bytes.Ok()) return base::Wrap(bytes.Err(), fmt::format("a record's \"{}\"", name));
  return bytes;
}

// One bad record fails the whole list: `Load` then stops before it writes, and the stored list is
// not replaced by a shorter one. Only the form is checked here; whether certificates and key fit
// together is for `internal::Read`.
base::Result<std::vector<Stored>> readAside(const Bytes& text) {
  QUARNEL_ASSIGN_OR_RETURN(
      boost::json::value json,
      base::ParseJson(std::string_view(reinterpret_cast<const char*>(text.data()), text.size())));
  if (!json.is_array()) return base::Error("the list is not a JSON array");
  std::vector<Stored> aside;
  for (const boost::json::value& item : json.as_array()) {
    if (!item.is_object()) return base::Error("a record is not a JSON object");
    const boost::json::object& record = item.as_object();
    Stored stored;
    QUARNEL_ASSIGN_OR_RETURN(stored.root, bytesMember(record, "root"));
    QUARNEL_ASSIGN_OR_RETURN(stored.intermediate, bytesMember(record, "intermediate"));
    QUARNEL_ASSIGN_OR_RETURN(stored.key, bytesMember(record, "key"));
    aside.push_back(std::move(stored));
  }
  return aside;
}

// The pointers lead into the candidates, which must outlive the call; the key is written in its
// stored form, not opened.
Bytes writeAside(const std::vector<const Stored*>& aside) {
  base::JsonWriter w;
  w.BeginArray();
  for (const Stored* s : aside) {
    w.BeginObject();
    w.Key("root").String(base::Base64Encode(s->root, base::Base64::kStd));
    w.Key("intermediate").String(base::Base64Encode(s->intermediate, base::Base64::kStd));
    w.Key("key").String(base::Base64Encode(s->key, base::Base64::kStd));
    w.EndObject();
  }
  w.EndArray();
  const std::string& text = w.Text();
  return Bytes(text.begin(), text.end());
}

}  // namespace

base::Result<Loaded> Load(const base::Context& ctx, store::Settings& settings,
                          std::string_view name, base::WallTime now) {
  std::optional<Bytes> current[3];
  const std::string_view keys[3] = {kRootKey, kIntermediateKey, kKeyKey};
  for (int i = 0; i < 3; ++i) {
    QUARNEL_ASSIGN_OR_RETURN(current[i], settings.Setting(ctx, keys[i]));
  }
  QUARNEL_ASSIGN_OR_RETURN(std::optional<Bytes> aside_text, settings.Setting(ctx, kAsideKey));
  std::vector<Stored> aside;
  if (aside_text && !aside_text->empty()) {
    auto read = readAside(*aside_text);
    if (!read.Ok()) {
      return base::Wrap(read.Err(), "the certificate authorities set aside cannot be read");
    }
    aside = std::move(*read);
  }

  std::string sentence = "this bridge had none yet";
  std::vector<Candidate> candidates;
  bool has_current = false;
  // One part is enough to count as a stored authority. Missing parts are passed on as empty, so
  // `Read` refuses them and the sentence tells what is wrong instead of saying there was none.
  if (current[0] || current[1] || current[2]) {
    Stored stored{current[0].value_or(Bytes{}), current[1].value_or(Bytes{}),
                  current[2].value_or(Bytes{})};
    auto read = internal::Read(stored);
    if (read.Ok()) {
      // The current one must come first: further down, `has_current` with index 0 is how it is
      // known. One that cannot be read is not added at all, so the write at the end drops it.
      candidates.push_back({std::move(stored), std::move(*read)});
      has_current = true;
    } else {
      sentence = "the stored one cannot be used: " + read.Err().Text();
    }
  }
  for (Stored& stored : aside) {
    auto read = internal::Read(stored);
    candidates.push_back({std::move(stored), read.Ok() ? std::move(*read) : nullptr});
  }

  std::optional<base::WallTime> earliest;
  int readable = 0, not_begun = 0;
  std::optional<std::size_t> chosen;
  // Chooses the current authority if the clock is within it, else the one set aside that began
  // first, the earlier in the list on a tie.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Authority* a = candidates[i].authority.get();
    if (a == nullptr) continue;
    if (!earliest || a->Begins() < *earliest) earliest = a->Begins();
    ++readable;
    if (now < a->Begins()) {
      ++not_begun;
      continue;
    }
    // Exactly the margin left still qualifies.
    if (now + kAuthorityMargin > a->Ends()) continue;
    const bool current_chosen = chosen && has_current && *chosen == 0;
    if (!chosen || (!current_chosen && a->Begins() < candidates[*chosen].authority->Begins())) {
      chosen = i;
    }
  }

  std::optional<internal::Created> created;
  if (!chosen) {
    // If every readable one lies in the future, the clock is taken to be wrong and nothing is
    // made. One that has ended beside one not begun does not stop here.
    if (readable > 0 && not_begun == readable) {
      return base::WrapText(
          ErrClockBefore,
          fmt::format("{} (the clock says {}, the authority begins on {}); nothing "
                      "is changed",
                      ErrClockBefore.Text(), internal::Date(now), internal::Date(*earliest)));
    }
    // Reached only when none was chosen: going back to one set aside adds no record, so it works
    // at the limit too.
    if (candidates.size() >= kMostKept) {
      return base::Error(fmt::format(
          "this bridge already keeps {} certificate authorities, none of which holds the PC's "
          "clock ({}); no more are made",
          candidates.size(), internal::Date(now)));
    }
    if (readable > 0) {
      sentence = "the PC's clock (" + internal::Date(now) +
                 ") is past the end of every one this bridge has; they are kept";
    }
    QUARNEL_ASSIGN_OR_RETURN(created, internal::Create(name, now));
    sentence = "made: " + sentence;
  } else if (has_current && *chosen == 0) {
    return Loaded{candidates[0].authority, ""};
  } else {
    // An authority begins `kBackdate` before it is made, so that is added back: begun 2026-01-09,
    // made 2026-01-10.
    sentence = "returned to the one made on " +
               internal::Date(candidates[*chosen].authority->Begins() + internal::kBackdate) +
               ": the PC's clock is within its life again";
  }

  const Stored& kept = created ? created->stored : candidates[*chosen].stored;
  std::vector<const Stored*> new_aside;
  for (const Candidate& c : candidates) {
    // With A current, B and C set aside and C chosen, the new list is A, B.
    if (c.stored.root != kept.root) new_aside.push_back(&c.stored);
  }
  // One call carries all four settings, because the list is right only beside the current one it
  // was built for. If it fails, the new authority is not returned either, so none is used that the
  // next start would not find.
  const base::Status written =
      settings.SetSettings(ctx, {{std::string(kRootKey), kept.root},
                                 {std::string(kIntermediateKey), kept.intermediate},
                                 {std::string(kKeyKey), kept.key},
                                 {std::string(kAsideKey), writeAside(new_aside)}});
  if (!written.Ok())
    return base::Wrap(written.Err(), "the certificate authority could not be stored");
  return Loaded{created ? created->authority : candidates[*chosen].authority, sentence};
}

}  // namespace quarnel::lanca
