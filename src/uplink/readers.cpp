// Reading one printer of a sync answer so that it never fails the answer: a member that does not
// read becomes the printer's problem, and so does a missing id.
#include "uplink/internal/readers.h"

#include "base/json_read.h"
#include "uplink/internal/wire.h"

namespace quarnel::uplink {
namespace {

// Keeps the first problem only.
void note(Printer& p, std::string_view problem) {
  if (p.problem.empty()) {
    p.problem = std::string(problem);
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

// The transport's settings `key`, read by `read(object, settings)` into `out`. A value that is
// not an object is the printer's `problem` and ends its reading: false.
template <typename T, typename ReadFn>
bool transportSettings(Printer& p, const boost::json::object& o, std::string_view key,
                       std::string_view problem, std::optional<T>& out, ReadFn read) {
  const boost::json::value* v = given(o, key);
  if (v == nullptr) return true;
  if (!v->is_object()) {
    note(p, problem);
    return false;
  }
  T part;
  read(v->get_object(), part);
  out = std::move(part);
  return true;
}

}  // namespace

Printer readPrinter(const boost::json::value& element) {
  Printer p;
  if (!element.is_object()) {
    p.problem = "the server's description of it is not a printer";
    return p;
  }
  const auto& o = element.get_object();
  text(p, o, "id", p.id, "its id is not text");
  // Read first, so that the problem of a printer without an id, which is left out, says why.
  if (p.id.empty()) note(p, "it has no id");
  text(p, o, "name", p.name, "its name is not text");
  text(p, o, "transport", p.transport, "its transport is not text");
  text(p, o, "address", p.address, "its address is not text");

  const bool whole =
      transportSettings(p, o, "serial", "its serial settings cannot be read", p.serial,
                        [&](const boost::json::object& s, PrinterSerial& serial) {
                          if (const auto* baud = given(s, "baud");
                              baud != nullptr && !base::WholeNumber(*baud, serial.baud)) {
                            note(p, "its baud rate is not a whole number");
                          }
                          text(p, s, "parity", serial.parity, "its parity is not text");
                          text(p, s, "flow", serial.flow, "its flow control is not text");
                        }) &&
      transportSettings(p, o, "ble", "its Bluetooth LE settings cannot be read", p.ble,
                        [&](const boost::json::object& b, PrinterBLE& ble) {
                          text(p, b, "profile", ble.profile, "its Bluetooth LE family is not text");
                        }) &&
      transportSettings(p, o, "usb", "its USB settings cannot be read", p.usb,
                        [&](const boost::json::object& u, PrinterUSB& usb) {
                          text(p, u, "serialNumber", usb.serial_number,
                               "its USB serial number is not text");
                        });
  if (!whole) return p;
  if (const auto* v = given(o, "statusQuery")) {
    if (v->is_bool()) {
      p.status_query = v->get_bool();
    } else {
      note(p, "whether it may be asked how it is (statusQuery) is not true or false");
    }
  }
  return p;
}

}  // namespace quarnel::uplink
