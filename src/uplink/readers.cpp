#include "uplink/readers.h"

#include "uplink/wire.h"

namespace quarnel::uplink {
namespace {

// Keeps the first problem only.
void note(Printer& p, std::string_view problem) {
  if (p.Problem.empty()) {
    p.Problem = std::string(problem);
  }
}

const boost::json::value* given(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

void text(Printer& p, const boost::json::object& o, std::string_view key, std::string& out,
          std::string_view problem) {
  if (const auto* v = given(o, key)) {
    if (v->is_string()) {
      out = std::string(v->get_string());
    } else {
      note(p, problem);
    }
  }
}

}  // namespace

Printer readPrinter(const boost::json::value& element) {
  Printer p;
  if (!element.is_object()) {
    p.Problem = "the server's description of it is not a printer";
    return p;
  }
  const auto& o = element.get_object();
  text(p, o, "id", p.id, "its id is not text");
  text(p, o, "name", p.name, "its name is not text");
  text(p, o, "transport", p.transport, "its transport is not text");
  text(p, o, "address", p.address, "its address is not text");

  if (const auto* v = given(o, "serial")) {
    if (!v->is_object()) {
      note(p, "its serial settings cannot be read");
      return p;
    }
    const auto& s = v->get_object();
    PrinterSerial serial;
    if (const auto* baud = given(s, "baud"); baud != nullptr && !wire::wholeNumber(*baud, serial.baud)) {
      note(p, "its baud rate is not a whole number");
    }
    text(p, s, "parity", serial.parity, "its parity is not text");
    text(p, s, "flow", serial.flow, "its flow control is not text");
    p.serial = serial;
  }
  if (const auto* v = given(o, "ble")) {
    if (!v->is_object()) {
      note(p, "its Bluetooth LE settings cannot be read");
      return p;
    }
    PrinterBLE ble;
    text(p, v->get_object(), "profile", ble.profile, "its Bluetooth LE family is not text");
    p.ble = ble;
  }
  if (const auto* v = given(o, "usb")) {
    if (!v->is_object()) {
      note(p, "its USB settings cannot be read");
      return p;
    }
    PrinterUSB usb;
    text(p, v->get_object(), "serialNumber", usb.serialNumber, "its USB serial number is not text");
    p.usb = usb;
  }
  if (const auto* v = given(o, "statusQuery")) {
    if (v->is_bool()) {
      p.statusQuery = v->get_bool();
    } else {
      note(p, "whether it may be asked how it is (statusQuery) is not true or false");
    }
  }
  return p;
}

}  // namespace quarnel::uplink
