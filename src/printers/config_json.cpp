// The stored printer list: written in field order, read leniently. Missing members and nulls are
// empty values, unknown members are ignored; a known member of the wrong type fails the whole list.
#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <limits>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "printers/config.h"

namespace quarnel::printers {

namespace {

namespace json = boost::json;

// A missing or null member leaves `out` untouched, so the caller's initial value serves as the
// default. The other member readers here follow the same rule.
base::Status text(const json::object& obj, std::string_view key, std::string& out) {
  const json::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return base::OkStatus();
  if (!v->is_string()) return base::Error(fmt::format("{} is not a text", key));
  out = std::string(v->get_string());
  return base::OkStatus();
}

base::Status flag(const json::object& obj, std::string_view key, bool& out) {
  const json::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return base::OkStatus();
  // No conversion is tried: 1 or "yes" fails just as any other wrong type does.
  if (!v->is_bool()) return base::Error(fmt::format("{} is not true or false", key));
  out = v->get_bool();
  return base::OkStatus();
}

base::Status whole(const json::object& obj, std::string_view key, int& out) {
  const json::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return base::OkStatus();
  constexpr auto kMin = std::numeric_limits<int>::min();
  constexpr auto kMax = std::numeric_limits<int>::max();
  // The range is checked before narrowing, so 2147483648 is refused instead of wrapping to a
  // negative number. A value such as 9600.5 is held as a double, matches neither branch and ends
  // in the error below.
  if (v->is_int64() && v->get_int64() >= kMin && v->get_int64() <= kMax) {
    out = static_cast<int>(v->get_int64());
    return base::OkStatus();
  }
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(kMax)) {
    out = static_cast<int>(v->get_uint64());
    return base::OkStatus();
  }
  return base::Error(fmt::format("{} is not a whole number", key));
}

// Without a "Serial" object the settings stay at zero and empty. Neither WithDefaults nor Check is
// applied, so an unsupported baud rate is read back as stored.
base::Status serialOf(const json::object& obj, SerialSettings& out) {
  const json::value* v = obj.if_contains("Serial");
  if (v == nullptr || v->is_null()) return base::OkStatus();
  if (!v->is_object()) return base::Error("Serial is not an object");
  const json::object& s = v->get_object();
  QUARNEL_RETURN_IF_ERROR(whole(s, "baud", out.baud));
  QUARNEL_RETURN_IF_ERROR(text(s, "parity", out.parity));
  return text(s, "flow", out.flow);
}

// Stops at the first member that fails, in the order read below. Transport names and ids are taken
// as they come, without a check for unknown or repeated ones.
base::Result<Config> configOf(const json::value& v) {
  if (!v.is_object()) return base::Error("it is not an object");
  const json::object& obj = v.get_object();
  Config c;
  QUARNEL_RETURN_IF_ERROR(text(obj, "ID", c.id));
  QUARNEL_RETURN_IF_ERROR(text(obj, "Transport", c.transport));
  QUARNEL_RETURN_IF_ERROR(text(obj, "Address", c.address));
  QUARNEL_RETURN_IF_ERROR(serialOf(obj, c.serial));
  QUARNEL_RETURN_IF_ERROR(text(obj, "BLEProfile", c.ble_profile));
  QUARNEL_RETURN_IF_ERROR(text(obj, "USBSerialNumber", c.usb_serial_number));
  QUARNEL_RETURN_IF_ERROR(flag(obj, "NoStatusQuery", c.no_status_query));
  QUARNEL_RETURN_IF_ERROR(text(obj, "Problem", c.problem));
  return c;
}

}  // namespace

// The member names must match those configOf looks up: a name changed on one side alone would be
// ignored as unknown when read, and its value silently lost.
std::string ConfigsJSON(const std::vector<Config>& configs) {
  base::JsonWriter w;
  w.BeginArray();
  for (const Config& c : configs) {
    w.BeginObject();
    w.Key("ID").String(c.id);
    w.Key("Transport").String(c.transport);
    w.Key("Address").String(c.address);
    w.Key("Serial").BeginObject();
    w.Key("baud").Int(c.serial.baud);
    w.Key("parity").String(c.serial.parity);
    w.Key("flow").String(c.serial.flow);
    w.EndObject();
    // Leaving these out loses nothing, since the reader turns a missing member into the same empty
    // or false value.
    if (!c.ble_profile.empty()) w.Key("BLEProfile").String(c.ble_profile);
    if (!c.usb_serial_number.empty()) w.Key("USBSerialNumber").String(c.usb_serial_number);
    if (c.no_status_query) w.Key("NoStatusQuery").Bool(true);
    w.Key("Problem").String(c.problem);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

base::Result<std::vector<Config>> ReadConfigs(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed.Ok()) return base::Wrap(parsed.Err(), "the printer list is not JSON");
  const json::value& root = *parsed;
  // A stored null counts as an empty list, just as a null member counts as an empty value.
  if (root.is_null()) return std::vector<Config>{};
  if (!root.is_array()) return base::Error("the printer list is not a JSON array");
  std::vector<Config> configs;
  for (std::size_t i = 0; i < root.get_array().size(); ++i) {
    auto c = configOf(root.get_array()[i]);
    // One bad entry fails the whole list, and those already read are dropped. Positions count from
    // 1: `[{"ID":"p1"},{"ID":5}]` fails at i = 1 and is reported as printer 2.
    if (!c.Ok()) return base::Wrap(c.Err(), fmt::format("printer {} of the list", i + 1));
    configs.push_back(std::move(c).Value());
  }
  return configs;
}

}  // namespace quarnel::printers
