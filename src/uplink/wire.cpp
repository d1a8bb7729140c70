// Reading an answer's members into fields (texts, whole numbers, flags, lists of texts, objects)
// with errors that name the member, never its text.
#include "uplink/internal/wire.h"

#include "base/json_read.h"

namespace quarnel::uplink::wire {

// Readers that copy members of a parsed JSON answer into the caller's fields. They look a member
// up through `Get`, and one that is absent or null counts as success and leaves the field as it
// was, so a default set beforehand survives. A member of the wrong type gives an error that `Path`
// prefixes with the enclosing object's place. Objects come back as pointers into the parsed value,
// which must therefore outlive them.
base::Result<const boost::json::object*> asObject(const boost::json::value& value,
                                                  std::string_view where) {
  if (!value.is_object()) {
    return base::Error(where.empty() ? std::string("it is not a JSON object")
                                     : std::string(where) + " is not an object");
  }
  return &value.get_object();
}

const boost::json::value* Members::Get(std::string_view key) const {
  const boost::json::value* value = object_->if_contains(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// The dotted place of a member for errors: `where_` "publicName" and key "label" give
// "publicName.label", while at the top level, where `where_` is empty, the key stands alone.
std::string Members::Path(std::string_view key) const {
  return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
}

base::Status Members::Text(std::string_view key, std::string& out) const {
  const boost::json::value* value = Get(key);
  if (value == nullptr) {
    return {};
  }
  if (!value->is_string()) {
    return base::Error(Path(key) + " is not text");
  }
  out = std::string(value->get_string());
  return {};
}

base::Status Members::Whole(std::string_view key, std::int64_t& out) const {
  const boost::json::value* value = Get(key);
  if (value == nullptr) {
    return {};
  }
  if (!base::WholeNumber(*value, out)) {
    return base::Error(Path(key) + " is not a whole number");
  }
  return {};
}

base::Status Members::Flag(std::string_view key, bool& out) const {
  const boost::json::value* value = Get(key);
  if (value == nullptr) {
    return {};
  }
  if (!value->is_bool()) {
    return base::Error(Path(key) + " is not true or false");
  }
  out = value->get_bool();
  return {};
}

base::Status Members::Texts(std::string_view key, std::vector<std::string>& out) const {
  const boost::json::value* value = Get(key);
  return value == nullptr ? base::Status() : texts(*value, Path(key), out);
}

// Fills a local list first, so an element of the wrong type leaves `out` untouched. On success the
// old content is replaced, not added to: an empty array empties `out`, unlike an absent member in
// `Members::Texts`.
base::Status texts(const boost::json::value& value, std::string_view where,
                   std::vector<std::string>& out) {
  if (!value.is_array()) {
    return base::Error(std::string(where) + " is not a list");
  }
  std::vector<std::string> items;
  for (const auto& item : value.get_array()) {
    if (item.is_null()) {
      items.emplace_back();  // null leaves the element empty, as for any text
    } else if (item.is_string()) {
      items.emplace_back(item.get_string());
    } else {
      return base::Error(std::string(where) + " is not a list of texts");
    }
  }
  out = std::move(items);
  return {};
}

// Success may carry a null pointer, meaning the member is absent or null, so callers check the
// pointer as well as the result.
base::Result<const boost::json::object*> Members::Object(std::string_view key) const {
  const boost::json::value* value = Get(key);
  if (value == nullptr) {
    return static_cast<const boost::json::object*>(nullptr);
  }
  return asObject(*value, Path(key));
}

}  // namespace quarnel::uplink::wire
