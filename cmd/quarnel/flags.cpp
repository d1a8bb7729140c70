// The command line's flag sets: defining string, boolean, integer and duration flags, parsing the
// words into them, and writing the flag list.
#include "flags.h"

#include <charconv>
#include <limits>
#include <ostream>
#include <string_view>

#include "base/duration.h"
#include "base/quote.h"

namespace quarnel::cli {
namespace {

// The result says whether the word was understood, not what it means: "F" returns true with `out`
// false. Other spellings, such as "yes" or "tRUE", return false and leave `out` as it was.
bool parseBool(const std::string& s, bool& out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

// A signed integer with an optional base prefix (0x, 0o, 0b, or a leading 0 for octal).
bool parseInt(const std::string& s, std::int64_t& out, std::string& why) {
  why = "parse error";
  std::string_view rest = s;
  const bool negative = !rest.empty() && rest[0] == '-';
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) rest.remove_prefix(1);
  int base = 10;
  // A lone "0" has no prefix and stays decimal. Setting bit 0x20 turns "X" into "x" and leaves
  // digits alone. "0x10" becomes "10" in base 16, which is 16; "017" loses just its zero and is
  // read as "17" in base 8, which is 15.
  if (rest.size() > 1 && rest[0] == '0') {
    const char p = static_cast<char>(rest[1] | 0x20);
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
    rest.remove_prefix(base == 8 && p != 'o' ? 1 : 2);
  }
  std::uint64_t magnitude = 0;
  auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude, base);
  // The whole text must be digits of the base, so "12a", "08" and "0x" are parse errors. A number
  // with too many digits passes here and is refused below with its own reason.
  if (rest.empty() || end != rest.data() + rest.size() ||
      (err != std::errc() && err != std::errc::result_out_of_range)) {
    return false;
  }
  // The negative side reaches one further: 2^63 is accepted after a minus sign and is too large
  // without it.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (err == std::errc::result_out_of_range || magnitude > limit) {
    why = "value out of range";
    return false;
  }
  // Negated while unsigned, where wrapping is defined: for 2^63 a signed negation would overflow.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

}  // namespace

FlagSet::FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(out) {}

// The value gets an allocation of its own, owned by storage_ as a shared_ptr<void> that still
// destroys it as a T. The vector can grow without moving the values, so the reference returned and
// the pointer in flags_ stay good.
template <typename T>
T& FlagSet::define(const std::string& name, T value, std::string usage, std::string default_text) {
  auto stored = std::make_shared<T>(std::move(value));
  T* p = stored.get();
  storage_.push_back(std::move(stored));
  flags_[name] = Flag{p, std::move(usage), std::move(default_text)};
  return *p;
}

std::string& FlagSet::String(const std::string& name, std::string value, std::string usage) {
  std::string shown = value.empty() ? "" : base::Quote(value);
  return define(name, std::move(value), std::move(usage), std::move(shown));
}

bool& FlagSet::Bool(const std::string& name, bool value, std::string usage) {
  return define(name, value, std::move(usage), value ? "true" : "");
}

std::int64_t& FlagSet::Int(const std::string& name, std::int64_t value, std::string usage) {
  return define(name, value, std::move(usage), value == 0 ? "" : std::to_string(value));
}

base::Duration& FlagSet::Duration(const std::string& name, base::Duration value,
                                  std::string usage) {
  std::string shown = value == base::Duration::zero() ? "" : base::DurationText(value);
  return define(name, value, std::move(usage), std::move(shown));
}

// Writes through the pointer the flag holds, so the definer's reference shows the new value. On
// false the old value stays and `why` is filled.
bool FlagSet::set(const Value& value, const std::string& text, std::string& why) {
  why = "parse error";
  if (auto* s = std::get_if<std::string*>(&value)) {
    **s = text;
    return true;
  }
  if (auto* b = std::get_if<bool*>(&value)) return parseBool(text, **b);
  if (auto* i = std::get_if<std::int64_t*>(&value)) return parseInt(text, **i, why);
  // What is left is a duration; its own error is not passed on, so `why` stays "parse error".
  auto parsed = base::ParseDuration(text);
  if (!parsed.Ok()) return false;
  **std::get_if<base::Duration*>(&value) = *parsed;
  return true;
}

// parseOne takes words off the front of args_ until it returns false, so what remains is what Args
// gives. Flags read before a bad one keep their new values.
FlagSet::Parsed FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  while (parseOne()) {
  }
  if (bad_) return Parsed::kBad;
  if (help_) return Parsed::kHelp;
  return Parsed::kOk;
}

// Returns false so that parseOne can end the parsing with `return fail(...)`.
bool FlagSet::fail(const std::string& complaint) {
  out_ << complaint << "\n";
  Usage();
  bad_ = true;
  return false;
}

bool FlagSet::parseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // An empty word and a lone "-" are ordinary words: they end the flags and stay in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // Split at the first "=" only: "--url=a=b" gives the flag url the value "a=b".
  if (const std::size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      Usage();
      help_ = true;
      return false;
    }
    return fail("flag provided but not defined: -" + name);
  }
  std::string why;
  if (std::holds_alternative<bool*>(it->second.value)) {
    // The next word is not looked at for a boolean, which is why "--force word" leaves "word"
    // over.
    if (!has_value) value = "true";
    if (!set(it->second.value, value, why)) {
      return fail("invalid boolean value " + base::Quote(value) + " for -" + name + ": " + why);
    }
    return true;
  }
  if (!has_value) {
    if (args_.empty()) return fail("flag needs an argument: -" + name);
    value = args_.front();
    args_.erase(args_.begin());
  }
  if (!set(it->second.value, value, why)) {
    return fail("invalid value " + base::Quote(value) + " for flag -" + name + ": " + why);
  }
  return true;
}

void FlagSet::Usage() const {
  out_ << "Usage of " << name_ << ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    const char* type = std::visit(
        [](auto* p) -> const char* {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<T, std::string>) return "string";
          if constexpr (std::is_same_v<T, bool>) return "";
          if constexpr (std::is_same_v<T, std::int64_t>) return "int";
          return "duration";
        },
        flag.value);
    if (*type != '\0') line += std::string(" ") + type;
    // A one-letter boolean, as in "  -v", makes 4 characters and has its usage on the same line
    // after a tab; a longer entry puts it on the next line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!flag.default_text.empty()) line += " (default " + flag.default_text + ")";
    out_ << line << "\n";
  }
}

}  // namespace quarnel::cli
