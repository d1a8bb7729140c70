// Reading the server's JSON into the API's messages: an absent member and JSON null leave a
// field as it is, unknown members are ignored, and a member of another type fails the message.
// Error texts name the member ("bridge.id is not text"), never the text that was refused, so
// no secret reaches a log through them.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::uplink::wire {

// The members of one object of a message; `where` is its path for error texts ("" at the top,
// "bridge" inside the member "bridge", "printers[2].serial" deeper).
class Members {
 public:
  Members(const boost::json::object& object, std::string where)
      : object_(&object), where_(std::move(where)) {}

  // The member's value; null when it is absent or JSON null.
  const boost::json::value* Get(std::string_view key) const;

  base::Status Text(std::string_view key, std::string& out) const;
  base::Status Whole(std::string_view key, std::int64_t& out) const;
  base::Status Flag(std::string_view key, bool& out) const;
  base::Status Texts(std::string_view key, std::vector<std::string>& out) const;
  // The member as an object; fails when it is given and is not one.
  base::Result<const boost::json::object*> Object(std::string_view key) const;

  // "where.key", or "key" at the top.
  std::string Path(std::string_view key) const;

 private:
  const boost::json::object* object_;
  std::string where_;
};

// The value as an object, or "<where> is not an object" ("it is not a JSON object" at the top).
base::Result<const boost::json::object*> asObject(const boost::json::value& value,
                                                  std::string_view where);

// A list of texts (a null element is an empty text), or "<where> is not a list" / "... is not a
// list of texts".
base::Status texts(const boost::json::value& value, std::string_view where,
                   std::vector<std::string>& out);

}  // namespace quarnel::uplink::wire
