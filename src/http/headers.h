// Header fields of a request or an answer, in the order they came or were added.
//
// Names keep the case they were given with and are compared without regard to ASCII case, as
// HTTP compares them. A `Headers` is a plain value: copy it freely; it is not synchronised.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarnel::http {

struct Field {
  std::string name;
  std::string value;
};

class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Adds a field after the others, keeping any of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);

  bool Has(std::string_view name) const;
  // The first value of that name; "" when there is none.
  const std::string& Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive comparison, as header names and tokens are compared.
bool EqualFold(std::string_view a, std::string_view b);

// `s` without the blanks and tabs before it and the blanks, tabs and line ends after it: a
// header line as libcurl hands it over, or its name or value, without the white space around.
std::string_view TrimHeaderSpace(std::string_view s);

}  // namespace quarnel::http
