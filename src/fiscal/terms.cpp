// The server's terms for offline receipts: reading and checking the sync's "fiscalOffline" member,
// writing the terms for the store without their block and secret, and reading them back.
#include "fiscal/internal/terms.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <boost/url/parse.hpp>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "fiscal/internal/reading.h"

namespace quarnel::fiscal {

namespace {

// Turns the server's JSON for offline receipts into checked terms, a secret and a block of
// numbers, or into one sentence saying why they cannot be used. readTerms scans the object, reads
// the members through a Decoding that remembers the first wrong JSON type, and only then checks
// the values one by one, stopping at the first that fails. termsFrom is shared with decodeTerms,
// which reads back what writeTerms wrote, so a member kept in the terms has to be handled in both
// termsFrom and writeTerms. The secret and the block are read outside termsFrom and so never reach
// the written terms.
constexpr std::size_t kLongestScope = 64;
constexpr std::size_t kLongestMode = 16;
constexpr std::size_t kLongestQRPage = 200;
constexpr std::size_t kLongestSeries = 20;
constexpr std::size_t kUserIdLength = 32;
constexpr std::size_t kSecretLength = 64;
constexpr std::size_t kQuotedCut = 32;
// The limit itself is allowed: 2147483648 passes and 2147483649 is refused.
constexpr std::int64_t kLargestBranch = std::int64_t{1} << 31;
constexpr std::int64_t kLargestNumber = 999'999'998;

// A member whose JSON type is not the one expected: the decoder's complaint.
struct Decoding {
  // Empty means no complaint so far. The complaints name the member's path and never its value,
  // which matters for the secret.
  std::string problem;

  // Keeps the first complaint only, so with several wrong members the one read first is reported.
  void Fail(std::string_view what) {
    if (problem.empty()) problem = std::string(what);
  }
  // An absent member and one of the wrong type both come back as an empty text; only the second
  // leaves a complaint, so callers must look at `problem` before trusting the result.
  std::string Text(const std::vector<base::RawMember>& m, std::string_view key,
                   std::string_view path) {
    const std::string_view* raw = base::FindMember(m, key);
    if (absent(raw)) return {};
    std::optional<std::string> t = text(*raw);
    if (!t) Fail(fmt::format("{} is not a text", path));
    return t.value_or(std::string());
  }
  // Absent gives none without a complaint, so the caller decides whether the number was required.
  std::optional<std::int64_t> Whole(const std::vector<base::RawMember>& m, std::string_view key,
                                    std::string_view path) {
    const std::string_view* raw = base::FindMember(m, key);
    if (absent(raw)) return std::nullopt;
    std::optional<std::int64_t> n = whole(*raw);
    if (!n) Fail(fmt::format("{} is not a whole number", path));
    return n;
  }
  // The members of an object member; none when absent or null.
  std::optional<std::vector<base::RawMember>> Object(const std::vector<base::RawMember>& m,
                                                     std::string_view key, std::string_view path) {
    const std::string_view* raw = base::FindMember(m, key);
    if (absent(raw)) return std::nullopt;
    // The first character is looked at first, so a list or a text gets the same complaint as an
    // object that does not scan.
    auto members = raw->front() == '{'
                       ? base::ScanObject(*raw)
                       : base::Result<std::vector<base::RawMember>>(base::Error("not an object"));
    if (!members.Ok()) {
      Fail(fmt::format("{} is not an object", path));
      return std::nullopt;
    }
    return std::move(*members);
  }
};

// Cut to 32 bytes, each run of invalid bytes as "?", quoted.
std::string quotedCut(std::string_view s) {
  // The cut counts bytes and may split a character: 31 letters and a two-byte Α keep only the
  // first byte of the Α, which the loop below turns into "?".
  s = s.substr(0, kQuotedCut);
  std::string out;
  bool in_invalid = false;
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    if (r.valid) {
      out.append(s.substr(0, r.width));
      in_invalid = false;
    } else if (!in_invalid) {
      out.push_back('?');
      in_invalid = true;
    }
    s.remove_prefix(r.width);
  }
  return base::Quote(out);
}

// Counts code points and not bytes, so 20 Greek letters (40 bytes) pass. Letters and numbers are
// those of Unicode's general categories; a combining mark is neither, so an accent written as a
// character of its own is refused.
bool goodSeries(std::string_view s) {
  if (!base::ValidUtf8(s)) return false;
  std::size_t n = 0;
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(r.rune));
    if (r.rune != '_' && r.rune != '-' && (mask & (U_GC_L_MASK | U_GC_N_MASK)) == 0) return false;
    s.remove_prefix(r.width);
    ++n;
  }
  return n >= 1 && n <= kLongestSeries;
}

bool goodUserId(std::string_view s) {
  if (s.size() != kUserIdLength) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_')) {
      return false;
    }
  }
  return true;
}

// The range 0x21 to 0x7e leaves out the space, control characters and all bytes beyond ASCII.
bool goodSecret(std::string_view s) {
  if (s.size() != kSecretLength) return false;
  for (char c : s) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

bool goodVat(std::string_view s) {
  if (s.size() < 9 || s.size() > 12) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool goodQRPage(std::string_view s) {
  if (s.empty() || s.size() > kLongestQRPage || s.find_first_of("?# ") != std::string_view::npos) {
    return false;
  }
  auto url = boost::urls::parse_absolute_uri(s);
  if (!url) return false;
  std::string scheme = lowered(url->scheme());
  return scheme == "https" && url->has_authority() && !url->encoded_host().empty() &&
         !url->has_userinfo() && !url->has_query() && !url->has_fragment();
}

// The members of the terms that are kept, read as their types.
Terms termsFrom(const std::vector<base::RawMember>& m, Decoding& d) {
  // Checks types and not values: absent texts become empty and an absent branch becomes 0.
  // Complaints gather in `d`, which the caller must look at before using the terms.
  Terms t;
  t.scope = d.Text(m, "scope", "scope");
  t.provider = d.Text(m, "provider", "provider");
  t.mode = d.Text(m, "mode", "mode");
  t.qr_page = d.Text(m, "qrPage", "qrPage");
  if (auto issuer = d.Object(m, "issuer", "issuer")) {
    t.issuer.vat = d.Text(*issuer, "vat", "issuer.vat");
    t.issuer.name = d.Text(*issuer, "name", "issuer.name");
    t.issuer.tax_office = d.Text(*issuer, "taxOffice", "issuer.taxOffice");
    t.issuer.activity = d.Text(*issuer, "activity", "issuer.activity");
    if (const std::string_view* lines = base::FindMember(*issuer, "lines"); !absent(lines)) {
      auto elements = lines->front() == '['
                          ? base::ScanArray(*lines)
                          : base::Result<std::vector<std::string_view>>(base::Error("not a list"));
      if (!elements.Ok()) {
        d.Fail("issuer.lines is not a list");
      } else {
        // Made before the loop so that an empty list stays a list, while absent or null lines stay
        // unset; writeTerms keeps the two apart as [] and null.
        t.issuer.lines.emplace();
        for (std::string_view element : *elements) {
          std::optional<std::string> line = text(element);
          if (!line) d.Fail("issuer.lines holds something that is not a text");
          t.issuer.lines->push_back(line.value_or(std::string()));
        }
      }
    }
  }
  t.branch = d.Whole(m, "branch", "branch").value_or(0);
  t.invoice_type = d.Text(m, "invoiceType", "invoiceType");
  t.series = d.Text(m, "series", "series");
  t.user_id = d.Text(m, "userId", "userId");
  return t;
}

}  // namespace

// Has three outcomes: neither field set when there are no terms, `problem` alone when they are
// refused, `offered` alone when they are usable. `offered` is filled only after the last check, so
// a refusal never carries half-read terms.
ReadTerms readTerms(std::string_view raw) {
  const std::string_view t = trimmed(raw);
  if (t.empty() || t == "null") return {};
  ReadTerms out;
  const auto problem = [&](std::string text) {
    out.problem = std::move(text);
    return out;
  };
  auto scanned = base::ScanObject(t);
  if (!scanned.Ok()) return problem("it is not what the bridge expects: " + scanned.Err().Text());
  const std::vector<base::RawMember>& m = *scanned;

  Decoding d;
  Offered o;
  o.terms = termsFrom(m, d);
  const Terms& terms = o.terms;
  // The raw member is kept beside its text because an absent secret and an empty one read as the
  // same text.
  const std::string_view* raw_secret = base::FindMember(m, "secret");
  o.secret = d.Text(m, "secret", "secret");
  std::optional<std::int64_t> first, last, next;
  bool has_block_id = false;
  std::optional<std::vector<base::RawMember>> block = d.Object(m, "block", "block");
  if (block) {
    has_block_id = !absent(base::FindMember(*block, "blockId"));
    // Lowered before the check and before it is kept, so the same id in capitals gives the same
    // block id.
    o.block.block_id = lowered(d.Text(*block, "blockId", "block.blockId"));
    first = d.Whole(*block, "first", "block.first");
    last = d.Whole(*block, "last", "block.last");
    next = d.Whole(*block, "next", "block.next");
  }
  // Must come before the value checks, because a wrong type reads as a default: a branch of "0" as
  // text would become 0 and pass as a good installation number.
  if (!d.problem.empty()) return problem("it is not what the bridge expects: " + d.problem);

  if (terms.provider != kProvider) {
    return problem(fmt::format("its provider is {}, and only {} receipts are issued offline",
                               quotedCut(terms.provider), kProvider));
  }
  if (terms.invoice_type != kInvoiceType) {
    return problem(
        fmt::format("its invoice type is {}, and only a retail receipt ({}) is issued offline",
                    quotedCut(terms.invoice_type), kInvoiceType));
  }
  if (terms.scope.empty() || terms.scope.size() > kLongestScope || !printable(terms.scope)) {
    return problem("it names no tax scope");
  }
  if (!goodVat(terms.issuer.vat)) return problem("the issuer's ΑΦΜ is not 9 to 12 digits");
  if (terms.branch < 0 || terms.branch > kLargestBranch) {
    return problem("its installation number is not one");
  }
  if (!goodSeries(terms.series)) {
    return problem("its series is not 1 to 20 letters, digits, dashes or underscores");
  }
  if (!goodUserId(terms.user_id)) {
    return problem("its offline QR user id is not 32 of A-Z, a-z, 0-9, - and _");
  }
  // The message leaves the value out, unlike those for the provider and the invoice type, which
  // quote what they got.
  if (absent(raw_secret) || !goodSecret(o.secret)) {
    return problem("its offline QR secret is not 64 printable characters");
  }
  if (terms.mode.size() > kLongestMode || !printable(terms.mode)) {
    return problem("its mode is not one");
  }
  if (!goodQRPage(terms.qr_page)) {
    return problem("its QR page is not an https address without a query");
  }
  // Makes sure that the three numbers are there, since the checks below dereference them.
  if (!block || !has_block_id || !first || !last || !next) {
    return problem("it has no block of numbers {blockId, first, last, next}");
  }
  if (!isUUID(o.block.block_id)) return problem("its block's id is not one the server gives");
  // Also bounds `last`, so that last + 1 below cannot overflow.
  if (*first < 1 || *first > *last || *last > kLargestNumber) {
    return problem(fmt::format("its block runs from {} to {}, which is no block of receipt numbers",
                               *first, *last));
  }
  // One past the end is allowed and means that the block is used up: for 1 to 100, next may be 101
  // but not 102.
  if (*next < *first || *next > *last + 1) {
    return problem(
        fmt::format("its block's next number {} is not in {} to {}", *next, *first, *last + 1));
  }
  if (terms.issuer.lines) {
    for (const std::string& line : *terms.issuer.lines) {
      if (!base::ValidUtf8(line)) return problem("the issuer's lines are not text");
    }
  }
  // The scope and series come from the terms and not from the "block" object, so the block always
  // agrees with the terms it was offered with.
  o.block.scope = terms.scope;
  o.block.series = terms.series;
  o.block.first = *first;
  o.block.last = *last;
  o.block.next = *next;
  out.offered = std::move(o);
  return out;
}

// Writes the members in a fixed order under the same names termsFrom reads, so that decodeTerms
// gives back equal terms.
base::Bytes writeTerms(const Terms& t) {
  base::JsonWriter w({.escape_html = false, .indent = false});
  w.BeginObject();
  w.Key("scope").String(t.scope);
  w.Key("provider").String(t.provider);
  w.Key("mode").String(t.mode);
  w.Key("qrPage").String(t.qr_page);
  w.Key("issuer").BeginObject();
  w.Key("vat").String(t.issuer.vat);
  w.Key("name").String(t.issuer.name);
  w.Key("lines");
  if (t.issuer.lines) {
    w.BeginArray();
    for (const std::string& line : *t.issuer.lines) w.String(line);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("taxOffice").String(t.issuer.tax_office);
  w.Key("activity").String(t.issuer.activity);
  w.EndObject();
  w.Key("branch").Int(t.branch);
  w.Key("invoiceType").String(t.invoice_type);
  w.Key("series").String(t.series);
  w.Key("userId").String(t.user_id);
  w.EndObject();
  std::string json = w.Take();
  return base::Bytes(json.begin(), json.end());
}

// Checks only JSON types; the rules on values were applied by readTerms and are not repeated here.
base::Result<Terms> decodeTerms(std::string_view json) {
  QUARNEL_ASSIGN_OR_RETURN(std::vector<base::RawMember> m, base::ScanObject(json));
  Decoding d;
  Terms t = termsFrom(m, d);
  if (!d.problem.empty()) return base::Error(d.problem);
  return t;
}

}  // namespace quarnel::fiscal
