// The stored printer list: written in field order, read leniently. Missing members and nulls are empty values, unknown members
// are ignored; a known member of the wrong type fails the whole list.
#include <limits>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "printers/config.h"

namespace quarnel::printers {

namespace {

namespace json = boost::json;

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
  if (!v->is_bool()) return base::Error(fmt::format("{} is not true or false", key));
  out = v->get_bool();
  return base::OkStatus();
}

base::Status whole(const json::object& obj, std::string_view key, int& out) {
  const json::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return base::OkStatus();
  constexpr auto kMin = std::numeric_limits<int>::min();
  constexpr auto kMax = std::numeric_limits<int>::max();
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

base::Status serialOf(const json::object& obj, SerialSettings& out) {
  const json::value* v = obj.if_contains("Serial");
  if (v == nullptr || v->is_null()) return base::OkStatus();
  if (!v->is_object()) return base::Error("Serial is not an object");
  const json::object& s = v->get_object();
  QUARNEL_RETURN_IF_ERROR(whole(s, "baud", out.Baud));
  QUARNEL_RETURN_IF_ERROR(text(s, "parity", out.Parity));
  return text(s, "flow", out.Flow);
}

base::Result<Config> configOf(const json::value& v) {
  if (!v.is_object()) return base::Error("it is not an object");
  const json::object& obj = v.get_object();
  Config c;
  QUARNEL_RETURN_IF_ERROR(text(obj, "ID", c.ID));
  QUARNEL_RETURN_IF_ERROR(text(obj, "Transport", c.Transport));
  QUARNEL_RETURN_IF_ERROR(text(obj, "Address", c.Address));
  QUARNEL_RETURN_IF_ERROR(serialOf(obj, c.Serial));
  QUARNEL_RETURN_IF_ERROR(text(obj, "BLEProfile", c.BLEProfile));
  QUARNEL_RETURN_IF_ERROR(text(obj, "USBSerialNumber", c.USBSerialNumber));
  QUARNEL_RETURN_IF_ERROR(flag(obj, "NoStatusQuery", c.NoStatusQuery));
  QUARNEL_RETURN_IF_ERROR(text(obj, "Problem", c.Problem));
  return c;
}

}  // namespace

std::string ConfigsJSON(const std::vector<Config>& configs) {
  base::JsonWriter w;
  w.BeginArray();
  for (const Config& c : configs) {
    w.BeginObject();
    w.Key("ID").String(c.ID);
    w.Key("Transport").String(c.Transport);
    w.Key("Address").String(c.Address);
    w.Key("Serial").BeginObject();
    w.Key("baud").Int(c.Serial.Baud);
    w.Key("parity").String(c.Serial.Parity);
    w.Key("flow").String(c.Serial.Flow);
    w.EndObject();
    if (!c.BLEProfile.empty()) w.Key("BLEProfile").String(c.BLEProfile);
    if (!c.USBSerialNumber.empty()) w.Key("USBSerialNumber").String(c.USBSerialNumber);
    if (c.NoStatusQuery) w.Key("NoStatusQuery").Bool(true);
    w.Key("Problem").String(c.Problem);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

base::Result<std::vector<Config>> ReadConfigs(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed.Ok()) return base::Wrap(parsed.Err(), "the printer list is not JSON");
  const json::value& root = *parsed;
  if (root.is_null()) return std::vector<Config>{};
  if (!root.is_array()) return base::Error("the printer list is not a JSON array");
  std::vector<Config> configs;
  for (std::size_t i = 0; i < root.get_array().size(); ++i) {
    auto c = configOf(root.get_array()[i]);
    if (!c.Ok()) return base::Wrap(c.Err(), fmt::format("printer {} of the list", i + 1));
    configs.push_back(std::move(c).Value());
  }
  return configs;
}

}  // namespace quarnel::printers
