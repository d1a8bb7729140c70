// Header fields: adding, setting, removing and looking them up by name without regard to ASCII
// case, and trimming a value's white space.
#include "http/headers.h"

#include <algorithm>

namespace quarnel::http {

namespace {
// Maps only A to Z, whatever the locale: 'Q' becomes 'q', while bytes above 127 pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes must match first: std::equal reads as many characters of `b` as `a` has and would
  // run past a shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

void Headers::Add(std::string name, std::string value) {
  fields_.push_back(Field{std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  // Removing before adding puts the new field last, not in the old one's place: A, B, A with A set
  // becomes B, A.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.name, name); });
}

const std::string& Headers::Get(std::string_view name) const {
  // Lets a miss return a reference that stays valid; one to a found value holds only until the
  // fields change.
  static const std::string kNone;
  for (const Field& f : fields_) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return kNone;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

std::string_view TrimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // For " v \r\n" the front blank is gone by now; '\n', '\r' and the blank come off here, leaving
  // "v".
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace quarnel::http
