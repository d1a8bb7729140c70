// Reading a page's receipt request: its key, its lines, payments and totals checked one by one, and
// the VAT rates it may use, with a 422 refusal for each fault.
#include "fiscal/internal/request.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/json_read.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "fiscal/internal/reading.h"
#include "fiscal/money.h"
#include "fiscal/refusal.h"

namespace quarnel::fiscal {

namespace {

// A list longer than these two counts is refused before any element is read as a line or payment,
// which bounds the work. Exactly 200 lines or 20 payments still pass.
constexpr std::size_t kMostLines = 200;
constexpr std::size_t kMostPayments = 20;
// Counted in characters, not bytes, once the title's ends are trimmed.
constexpr std::size_t kLongestTitle = 300;
constexpr std::int64_t kMostQuantity = 9999;
// In cents. With at most 200 lines the gross sum stays within 200 × 100,000,000 = 20,000,000,000,
// far inside 64 bits, so readRequest adds up without an overflow check.
constexpr std::int64_t kMostGross = 100'000'000;
constexpr std::size_t kLongestIssuedAt = 64;
// An orderKey that starts with this is refused even when it is otherwise a good key.
constexpr std::string_view kOwnPrefix = "receipt:";

// The refusals below all pass through here and so carry 422; the code tells the page which kind of
// fault it was.
base::Error invalid(std::string code, std::string message) {
  return Refuse(422, std::move(code), std::move(message));
}

// One answer for a body that is no object, cannot be scanned or has a member of the wrong JSON
// type; it does not say which.
base::Error badBody() {
  return invalid("invalid_receipt",
                 "the body must be {key, orderKey | orderId, lines, payments, totals?, issuedAt?}");
}

// A member that is absent, null or a text; the text read into `out`.
bool textOrNull(const std::string_view* raw, std::string& out) {
  // Absent and null leave `out` as it was, which is empty for the callers here. A left-out member
  // and an explicit "" then look the same, so a caller that must tell them apart asks absent() as
  // well.
  if (absent(raw)) return true;
  std::optional<std::string> t = text(*raw);
  if (!t) return false;
  out = std::move(*t);
  return true;
}

// A member that is absent, null or a list; its elements' raw texts into `out`.
bool listOrNull(const std::string_view* raw, std::vector<std::string_view>& out) {
  if (absent(raw)) return true;
  if (raw->front() != '[') return false;
  auto elements = base::ScanCheckedArray(*raw);
  if (!elements.Ok()) return false;
  // The elements are views, not copies: the body's bytes must stay alive as long as the list is
  // used.
  out = std::move(*elements);
  return true;
}

base::Error rateNotAllowed(std::string_view name, std::int64_t rate) {
  // Basis points are hundredths of a percent, so Money's two decimals print them as a percentage:
  // 2400 becomes 24.00 and 0 becomes 0.00.
  return invalid(
      "rate_not_allowed",
      fmt::format("{} is at {} %, which receipts are not issued offline at", name, Money(rate)));
}

// "lines[i]": a line's name in refusals, written without allocating, as it is rarely used.
struct LineName {
  explicit LineName(std::size_t i) {
    // format_to_n writes at most 32 characters but returns the length of the untruncated text,
    // hence the min below: without it View could reach past the buffer. "lines[199]" takes 10.
    const auto end = fmt::format_to_n(text, sizeof text, "lines[{}]", i);
    size = std::min(end.size, sizeof text);
  }
  // The view points into this object and dies with it. A temporary is enough for a call to lineOf,
  // which copies the name into its messages.
  std::string_view View() const { return {text, size}; }
  char text[32];
  std::size_t size;
};

}  // namespace

// Scans the whole object and checks the JSON types of the members first, then judges the key, so a
// wrong type in `lines` is answered before a bad key. Lines and payments stay raw texts that refer
// to `body`, which must outlive the result.
base::Result<KeyedBody> readKeyed(std::string_view body, std::size_t longest_key) {
  const std::string_view t = trimmed(body);
  if (t.empty() || t.front() != '{') return badBody();
  auto members = base::ScanObject(t);
  if (!members.Ok()) return badBody();
  KeyedBody b;
  b.members = std::move(*members);
  const std::string_view* key = base::FindMember(b.members, "key");
  if (!textOrNull(key, b.key) ||
      !textOrNull(base::FindMember(b.members, "orderKey"), b.order_key) ||
      !textOrNull(base::FindMember(b.members, "orderId"), b.order_id) ||
      !textOrNull(base::FindMember(b.members, "issuedAt"), b.issued_at) ||
      !listOrNull(base::FindMember(b.members, "lines"), b.lines) ||
      !listOrNull(base::FindMember(b.members, "payments"), b.payments)) {
    return badBody();
  }
  if (absent(key) || !goodKey(b.key, longest_key)) {
    return invalid("invalid_key",
                   fmt::format("key must be the page's own key for this receipt, at most {} "
                               "characters",
                               longest_key));
  }
  return b;
}

namespace {

// The title's own trim: space, tab, line feed, carriage return, NUL and vertical tab.
std::string_view trimmedTitle(std::string_view s) {
  // NUL and vertical tab are cut here but not by trimmed(). At the ends of a title they are
  // dropped; inside it they are refused later as control characters.
  const auto cut = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0' || c == '\v';
  };
  while (!s.empty() && cut(s.front())) s.remove_prefix(1);
  while (!s.empty() && cut(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::string> readKey(std::string_view body, std::size_t longest_key) {
  // The other members' types count here too: "lines":5 refuses the body, while "lines":[1] passes,
  // as the elements are not looked at.
  QUARNEL_ASSIGN_OR_RETURN(KeyedBody b, readKeyed(body, longest_key));
  return std::move(b.key);
}

namespace {

// Used when a value is no object, so that lookups made before the shape check run on an empty list
// and `members` can be a reference without a copy.
const std::vector<base::RawMember> kNoMembers;

// A line from the members of its object; none when it is not one.
base::Result<Line> lineOf(const std::optional<std::vector<base::RawMember>>& object,
                          std::string_view name, std::span<const std::int64_t> rates) {
  // The first fault found is the one answered, in this order: the types of title and kind, then
  // title, quantity, gross, rate, the value of kind, and last the page's own vat and net.
  const bool shaped = object.has_value();
  const std::vector<base::RawMember>& members = shaped ? *object : kNoMembers;
  std::string title;
  std::string kind;
  const std::string_view* raw_title = base::FindMember(members, "title");
  const std::string_view* raw_kind = base::FindMember(members, "kind");
  if (!shaped || !textOrNull(raw_title, title) || !textOrNull(raw_kind, kind)) {
    return invalid(
        "invalid_receipt",
        fmt::format("{} must be {{title, quantity, gross, vatRate, kind, net?, vat?}}", name));
  }
  if (absent(raw_title)) {
    return invalid("invalid_receipt",
                   fmt::format("{}.title must be the line's text as printed", name));
  }
  Line line;
  // Trimming comes before the checks on length and characters: " A & B\n" is kept as "A & B",
  // while a line feed between two letters is refused.
  line.title = std::string(trimmedTitle(title));
  if (line.title.empty()) {
    return invalid("invalid_receipt",
                   fmt::format("{}.title must be the line's text as printed, not empty", name));
  }
  if (base::RuneCount(line.title) > kLongestTitle) {
    return invalid("receipt_too_large",
                   fmt::format("{}.title is longer than {} characters", name, kLongestTitle));
  }
  if (!printable(line.title)) {
    return invalid("invalid_receipt", fmt::format("{}.title holds a control character", name));
  }
  // Null needs no case of its own: whole() finds no number in it, just as in 2.0, 1e3 or a quoted
  // 5.
  const auto number = [&](std::string_view member) -> std::optional<std::int64_t> {
    const std::string_view* raw = base::FindMember(members, member);
    return raw == nullptr ? std::nullopt : whole(*raw);
  };
  const std::optional<std::int64_t> quantity = number("quantity");
  if (!quantity || *quantity < 1) {
    return invalid("invalid_receipt",
                   fmt::format("{}.quantity must be a whole number from 1", name));
  }
  if (*quantity > kMostQuantity) {
    return invalid("receipt_too_large",
                   fmt::format("{}.quantity is more than {}", name, kMostQuantity));
  }
  // The quantity plays no part in the amounts, as gross is for the whole line: 2 coffees with a
  // gross of 1240 come to 1240, not 2480.
  line.quantity = *quantity;
  const std::optional<std::int64_t> gross = number("gross");
  if (!gross || *gross < 0) {
    return invalid(
        "invalid_receipt",
        fmt::format("{}.gross must be the line's amount in cents, a whole number from 0", name));
  }
  if (*gross > kMostGross) {
    return invalid("receipt_too_large",
                   fmt::format("{}.gross is more than {} cents", name, kMostGross));
  }
  line.gross = *gross;
  const std::optional<std::int64_t> rate = number("vatRate");
  // Two different answers: 2300 is not a known rate and gives invalid_receipt, while 0 is known
  // and gives rate_not_allowed unless `rates` holds it.
  if (!rate || !KnownRate(*rate)) {
    return invalid("invalid_receipt",
                   fmt::format("{}.vatRate must be a VAT rate in basis points (2400, 1300, 600, "
                               "1700, 900, 400)",
                               name));
  }
  if (std::find(rates.begin(), rates.end(), *rate) == rates.end()) {
    return rateNotAllowed(name, *rate);
  }
  line.vat_rate = *rate;
  if (absent(raw_kind) || (kind != "goods" && kind != "service" && kind != "levy")) {
    return invalid("invalid_receipt", fmt::format("{}.kind must be goods, service or levy", name));
  }
  line.kind = std::move(kind);
  // The VAT is taken out of the gross and the net is the rest, so the two add up to the gross to
  // the cent. 100 cents at 2400 hold 100 × 2400 / 12400 = 19.35, so 19 VAT and 81 net.
  base::Result<std::int64_t> vat = VATWithin(line.gross, line.vat_rate);
  if (!vat.Ok()) {
    return invalid("invalid_receipt", fmt::format("{}: {}", name, vat.Err().Text()));
  }
  line.vat = *vat;
  line.net = line.gross - line.vat;
  if (const std::string_view* given = base::FindMember(members, "vat"); !absent(given)) {
    // The page's figure is compared, never stored. A malformed one reads as an empty optional,
    // which differs from every number, so it is refused here too.
    if (whole(*given) != line.vat) {
      return invalid("invalid_receipt",
                     fmt::format("{}.vat is not the VAT within {} cents at {} % ({}), rounded "
                                 "per line",
                                 name, line.gross, Money(line.vat_rate), line.vat));
    }
  }
  if (const std::string_view* given = base::FindMember(members, "net"); !absent(given)) {
    if (whole(*given) != line.net) {
      return invalid("invalid_receipt",
                     fmt::format("{}.net is not its gross less its VAT ({})", name, line.net));
    }
  }
  return line;
}

// The members of an object a line or payment is; none when it is not one. `checked` when it is
// a value of a body that was read whole.
std::optional<std::vector<base::RawMember>> objectOf(std::string_view json, bool checked) {
  // The checked scan relies on the text having been validated along with its body; text from
  // anywhere else has to take the other one.
  const std::string_view t = trimmed(json);
  if (t.empty() || t.front() != '{') return std::nullopt;
  auto scanned = checked ? base::ScanCheckedObject(t) : base::ScanObject(t);
  if (!scanned.Ok()) return std::nullopt;
  return std::move(*scanned);
}

}  // namespace

base::Result<Line> readLine(std::string_view json, std::string_view name,
                            std::span<const std::int64_t> rates) {
  // This text comes straight from the caller and not out of a scanned body, hence the full scan.
  // If it is no object, lineOf makes the refusal.
  return lineOf(objectOf(json, false), name, rates);
}

base::Result<Request> readRequest(std::string_view body, std::span<const std::int64_t> rates,
                                  std::size_t longest_key) {
  QUARNEL_ASSIGN_OR_RETURN(KeyedBody b, readKeyed(body, longest_key));
  return readRequest(std::move(b), rates);
}

// Expects `b` as readKeyed leaves it: the key is taken over without another check, and the raw
// lines and payments are scanned as checked JSON. The body they refer to must still be alive.
base::Result<Request> readRequest(KeyedBody b, std::span<const std::int64_t> rates) {
  Request r;
  r.key = std::move(b.key);
  // Equal emptiness means that both were given or neither; absent, null and "" all count as not
  // given.
  if (b.order_id.empty() == b.order_key.empty()) {
    return invalid("invalid_order",
                   "a receipt names its order by orderId (the API's) or by orderKey (the "
                   "order.place a page took offline): one of them");
  }
  if (!b.order_id.empty()) {
    if (!isUUID(b.order_id)) {
      return invalid("invalid_order", "orderId must be the API's id of the order");
    }
    // Hex digits may come in either case; one spelling lets the same id compare equal as text.
    r.order_id = lowered(b.order_id);
  }
  if (!b.order_key.empty()) {
    if (!goodKey(b.order_key, kLongestOrderKey) || b.order_key.starts_with(kOwnPrefix)) {
      return invalid("invalid_order",
                     "orderKey must be the key of the order.place a page took "
                     "offline");
    }
    r.order_key = std::move(b.order_key);
  }
  if (b.lines.empty()) {
    return invalid("invalid_receipt", "lines must hold the receipt's lines, at least one");
  }
  if (b.lines.size() > kMostLines) {
    return invalid("receipt_too_large", fmt::format("a receipt has at most {} lines", kMostLines));
  }
  r.lines.reserve(b.lines.size());
  for (std::size_t i = 0; i < b.lines.size(); ++i) {
    QUARNEL_ASSIGN_OR_RETURN(Line line,
                             lineOf(objectOf(b.lines[i], true), LineName(i).View(), rates));
    // The totals are sums of lines already rounded. Two lines of 100 at 2400 give 38 VAT (19 +
    // 19), though the VAT within 200 taken once would be 38.7.
    r.totals.net += line.net;
    r.totals.vat += line.vat;
    r.totals.gross += line.gross;
    r.lines.push_back(std::move(line));
  }
  if (const std::string_view* totals = base::FindMember(b.members, "totals"); !absent(totals)) {
    // A value that is no object becomes a failed result as well, so the one check below answers
    // both faults.
    auto members = totals->front() == '{'
                       ? base::ScanCheckedObject(*totals)
                       : base::Result<std::vector<base::RawMember>>(base::Error("not an object"));
    if (!members.Ok()) {
      return invalid("invalid_receipt", "totals must be {net, vat, gross} in cents");
    }
    const auto member = [&](std::string_view name) -> std::optional<std::int64_t> {
      const std::string_view* raw = base::FindMember(*members, name);
      return raw == nullptr ? std::nullopt : whole(*raw);
    };
    // Once totals are given, all three figures are needed: one left out is an empty optional and
    // equals no sum.
    if (member("net") != r.totals.net || member("vat") != r.totals.vat ||
        member("gross") != r.totals.gross) {
      return invalid("invalid_receipt",
                     fmt::format("totals must be the sums of the lines: net {}, vat {}, gross {}",
                                 r.totals.net, r.totals.vat, r.totals.gross));
    }
  }
  // A single line may be 0 cents; it is the sum that must reach 1.
  if (r.totals.gross < 1) {
    return invalid("invalid_receipt", "a receipt states at least one cent");
  }
  if (b.payments.empty()) {
    return invalid("invalid_receipt",
                   R"(payments must be the receipt's cash: [{method: "cash", amount}])");
  }
  if (b.payments.size() > kMostPayments) {
    return invalid("receipt_too_large",
                   fmt::format("a receipt has at most {} payments", kMostPayments));
  }
  std::int64_t cash = 0;
  for (std::size_t i = 0; i < b.payments.size(); ++i) {
    const std::optional<std::vector<base::RawMember>> object = objectOf(b.payments[i], true);
    const bool shaped = object.has_value();
    const std::vector<base::RawMember>& members = shaped ? *object : kNoMembers;
    std::string method;
    const std::string_view* raw_method = base::FindMember(members, "method");
    if (!shaped || absent(raw_method) || !textOrNull(raw_method, method)) {
      return invalid("invalid_receipt",
                     fmt::format(R"(payments[{}] must be {{method: "cash", amount}})", i));
    }
    // The method is judged before the amount, so a card payment is answered with not_cash whatever
    // its amount.
    if (method != "cash") {
      return invalid(
          "not_cash",
          fmt::format("payments[{}] is not cash: only a cash receipt is issued offline", i));
    }
    const std::string_view* raw_amount = base::FindMember(members, "amount");
    const std::optional<std::int64_t> amount =
        raw_amount == nullptr ? std::nullopt : whole(*raw_amount);
    // One payment above the whole gross, such as 300 against 200, ends here and does not reach the
    // comparison of sums.
    if (!amount || *amount < 1 || *amount > r.totals.gross) {
      return invalid("invalid_receipt",
                     fmt::format("payments[{}].amount must be cents, from 1", i));
    }
    cash += *amount;
    r.payments.push_back(Payment{std::move(method), *amount});
  }
  // The match is exact: 120 + 80 settles 200, while 150 does not.
  if (cash != r.totals.gross) {
    return invalid("invalid_receipt", fmt::format("the cash ({}) must be the receipt's gross ({})",
                                                  cash, r.totals.gross));
  }
  // Blank text counts as no time given. The length is tested before parsing, and what is kept is
  // the page's own text without the blanks around it, not the parsed time.
  if (const std::string_view issued = trimmed(b.issued_at); !issued.empty()) {
    if (issued.size() > kLongestIssuedAt || !base::ParseRfc3339(issued).Ok()) {
      return invalid("invalid_receipt",
                     "issuedAt must be an RFC 3339 time: the page's clock when it asked");
    }
    r.issued_at = std::string(issued);
  }
  return r;
}

// Repeats lineOf's rate test on a request already read, for a list that may differ from the one
// used then. The first line outside the list gives the same refusal as in reading.
base::Status checkRates(const Request& r, std::span<const std::int64_t> rates) {
  for (std::size_t i = 0; i < r.lines.size(); ++i) {
    const std::int64_t rate = r.lines[i].vat_rate;
    if (std::find(rates.begin(), rates.end(), rate) == rates.end()) {
      return rateNotAllowed(LineName(i).View(), rate);
    }
  }
  return base::OkStatus();
}

}  // namespace quarnel::fiscal
