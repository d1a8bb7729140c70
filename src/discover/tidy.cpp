// Screening found printers into the form the server takes: addresses it would refuse dropped with a
// problem each, repeats dropped, texts cleaned of unprintable characters and cut, the list capped.
#include "discover/internal/tidy.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <set>

#include "base/quote.h"
#include "base/utf8.h"

namespace quarnel::discover {
namespace {

int8_t category(char32_t c) { return u_charType(static_cast<UChar32>(c)); }

// The characters of `text`, invalid bytes left out.
std::u32string runesOf(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    if (r.valid) out.push_back(r.rune);
    // The width is taken off for invalid bytes as well, so the loop moves past them: "bad\xff"
    // comes out as "bad".
    text.remove_prefix(r.width);
  }
  return out;
}

std::string textOf(const std::u32string& runes) {
  std::string out;
  for (char32_t r : runes) base::AppendRune(out, r);
  return out;
}

std::u32string trimmed(const std::u32string& runes, bool (*is_space)(char32_t)) {
  std::size_t b = 0;
  std::size_t e = runes.size();
  while (b < e && is_space(runes[b])) ++b;
  while (e > b && is_space(runes[e - 1])) --e;
  return runes.substr(b, e - b);
}

bool whiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }
bool blank(char32_t c) { return c == U' '; }

}  // namespace

bool unsayable(char32_t c) {
  const int8_t cat = category(c);
  return cat == U_CONTROL_CHAR || cat == U_FORMAT_CHAR || cat == U_LINE_SEPARATOR ||
         cat == U_PARAGRAPH_SEPARATOR;
}

std::string clean(std::string_view text) {
  std::u32string out;
  // True while the last character read was a control or separator, so a run of them adds one
  // space: "x\r\ny" becomes "x y".
  bool in_run = false;
  for (char32_t r : runesOf(text)) {
    const int8_t cat = category(r);
    if (cat == U_CONTROL_CHAR || cat == U_LINE_SEPARATOR || cat == U_PARAGRAPH_SEPARATOR) {
      if (!in_run) out.push_back(U' ');
      in_run = true;
      continue;
    }
    in_run = false;
    out.push_back(r);
  }
  // Format characters go only after the runs were replaced: one between two controls leaves
  // two spaces.
  std::u32string kept;
  for (char32_t r : out) {
    if (category(r) != U_FORMAT_CHAR) kept.push_back(r);
  }
  // Only U+0020 is trimmed, and only after the format characters went, so that a space they
  // covered at an end goes too.
  return textOf(trimmed(kept, blank));
}

// Trimming comes before the count, so a cut text may end in a space: "ab cd" cut to 3 is "ab ".
std::string cut(std::string_view text, std::size_t n) {
  std::u32string runes = trimmed(runesOf(text), whiteSpace);
  // resize would pad a shorter text with NULs, hence the test.
  if (runes.size() > n) runes.resize(n);
  return textOf(runes);
}

Tidied tidy(const std::vector<Found>& found) {
  Tidied out;
  std::set<std::string> seen;
  std::size_t left_out = 0;
  for (const Found& f : found) {
    if (f.address.empty()) continue;
    // The text check comes first so that characters are counted in valid text only; the count
    // includes spaces at either end.
    if (!base::ValidUtf8(f.address) || base::RuneCount(f.address) > kMaxText) {
      out.problems.push_back(fmt::format(
          "a {} printer was left out: its address {} is not text, or is longer than the {} "
          "characters the server takes",
          f.transport, base::Quote(cut(f.address, kQuotedAddress)), kMaxText));
      continue;
    }
    const std::u32string runes = runesOf(f.address);
    bool bad = trimmed(runes, whiteSpace).empty();
    for (char32_t r : runes) bad = bad || unsayable(r);
    if (bad) {
      // clean runs before cut here, because the address may hold the very control characters that
      // the problem complains of.
      out.problems.push_back(fmt::format(
          "a {} printer was left out: its address {} is blank or holds a control or invisible "
          "character, which the server does not take",
          f.transport, base::Quote(cut(clean(f.address), kQuotedAddress))));
      continue;
    }
    std::string key = f.transport;
    // The NUL keeps the two parts apart, so "ab" with "c" is not taken for "a" with "bc"; an
    // address holding a NUL was refused above.
    key.push_back('\0');
    key += f.address;
    // Noted before the cap is tested, so a repeat of a printer left out is not counted again.
    if (!seen.insert(std::move(key)).second) continue;
    if (out.kept.size() >= kMaxPrinters) {
      ++left_out;
      continue;
    }
    Found t = f;
    t.transport = cut(f.transport, kMaxText);
    t.name = cut(clean(f.name), kMaxText);
    // An address that got this far is not blank, so the name is never left empty.
    if (t.name.empty()) t.name = cut(f.address, kMaxText);
    t.detail = cut(clean(f.detail), kMaxText);
    out.kept.push_back(std::move(t));
  }
  if (left_out > 0) {
    out.problems.push_back(
        fmt::format("{} more were found and left out: the list holds {}", left_out, kMaxPrinters));
  }
  return out;
}

}  // namespace quarnel::discover
