// The limits on an intent's texts and payload, and the payload test, shared by a page's intents and
// a sibling's copies.
#include "lan/intent_rules.h"

#include <algorithm>

#include "base/json_read.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "fmt/format.h"
#include "store/intents.h"

namespace quarnel::lan {

namespace {

constexpr std::size_t kMostPayload = 32768;
// Both limits are whole multiples of 1024, so the sizes CheckPayload names, 32 and 320 KB, are
// exact.
constexpr std::size_t kMostReceiptPayload = 327680;
constexpr std::size_t kMostPrinterId = 64;

}  // namespace

bool PageKind(std::string_view kind) {
  return std::find(kPageKinds.begin(), kPageKinds.end(), kind) != kPageKinds.end();
}

bool CopyableKind(std::string_view kind) { return PageKind(kind) || kind == store::kReceiptIssued; }

bool FitsText(std::string_view text, std::size_t least, std::size_t most) {
  return text.size() >= least && text.size() <= most && base::ValidUtf8(text);
}

bool GoodOrderRef(std::string_view ref) { return FitsText(ref, 0, kMostOrderRef); }

bool GoodPrinterId(std::string_view id) { return FitsText(id, 1, kMostPrinterId); }

std::size_t MostPayload(std::string_view kind) {
  return kind == store::kReceiptIssued ? kMostReceiptPayload : kMostPayload;
}

std::string PhpReadable(std::string_view p) {
  if (!base::ValidUtf8(p)) return "is not valid UTF-8";
  const std::string half = "holds half a surrogate pair (a \\u escape PHP cannot read)";
  int depth = 0;
  bool in_string = false;
  // The loop has no step of its own: each branch that goes on must move `i` forward, or the scan
  // would never end.
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMostPayloadDepth) {
          return fmt::format("nests deeper than {}", kMostPayloadDepth);
        }
      } else if (c == ']' || c == '}') {
        --depth;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
    } else if (c != '\\') {
      ++i;
    } else if (const int v = base::JsonUnicodeEscape(p, i); v < 0) {
      i += 2;
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      return half;
    } else if (v >= 0xD800 && v <= 0xDBFF) {
      const int low = base::JsonUnicodeEscape(p, i + 6);
      if (low < 0xDC00 || low > 0xDFFF) return half;
      i += 12;
    } else {
      i += 6;
    }
  }
  // Past the tests above the payload reads as JSON, and its keys can be compared.
  if (const std::optional<std::string> key = base::RepeatedKey(p)) {
    return "holds the key " + base::Quote(*key) + " twice in one object";
  }
  return "";
}

// The first byte must be the brace, so leading space has to be trimmed by the caller. PhpReadable
// comes last because comparing keys needs text that already reads as JSON.
std::string CheckPayload(std::string_view payload, std::string_view kind) {
  // Half a surrogate pair is left to PhpReadable, which names it.
  if (!payload.starts_with("{") || !base::CheckJson(payload, base::LoneSurrogates::kTaken).Ok()) {
    return "must be an object: the body the API would have taken for this action";
  }
  // A payload of exactly the limit passes: for an order.void, 32,768 bytes are taken and 32,769
  // refused.
  if (payload.size() > MostPayload(kind)) {
    return fmt::format("is larger than {} KB", MostPayload(kind) / 1024);
  }
  return PhpReadable(payload);
}

}  // namespace quarnel::lan
