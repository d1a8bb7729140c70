/*
 * Checks how readPrinter turns one JSON element into a printer and a problem. Each test hands JSON
 * text to a helper that parses it and passes the value on, so a failure points at the reader and
 * not at a whole sync answer. One test reads an element in which every known member is well
 * formed; the other runs a table of elements against the problem expected, then looks at which
 * fields two further elements still got.
 */
#include "uplink/internal/readers.h"

#include <gtest/gtest.h>

#include "base/json_read.h"

namespace quarnel::uplink {
namespace {

// The text must be valid JSON, since the value is dereferenced whatever the expectation finds.
Printer read(std::string_view json) {
  auto value = base::ParseJson(json);
  EXPECT_TRUE(value.Ok()) << json;
  return readPrinter(*value);
}

// The reader ties no settings to the transport, so "ble" and "usb" are filled for a serial printer
// too. It never looks up "extra", which therefore raises no problem.
TEST(PrinterReaderTest, ReadsEveryMember) {
  Printer p = read(R"({"id":"p1","name":"Bar","transport":"serial","address":"COM3",
      "serial":{"baud":19200,"parity":"even","flow":"rtscts"},"ble":{"profile":"star"},
      "usb":{"serialNumber":"X1"},"statusQuery":false,"extra":[1]})");
  EXPECT_EQ(p.problem, "");
  EXPECT_EQ(p.id, "p1");
  EXPECT_EQ(p.name, "Bar");
  EXPECT_EQ(p.transport, "serial");
  EXPECT_EQ(p.address, "COM3");
  // Stops the test here when the settings are absent, before they are dereferenced below.
  ASSERT_TRUE(p.serial.has_value());
  EXPECT_EQ(p.serial->baud, 19200);
  EXPECT_EQ(p.serial->parity, "even");
  EXPECT_EQ(p.serial->flow, "rtscts");
  EXPECT_EQ(p.ble->profile, "star");
  EXPECT_EQ(p.usb->serial_number, "X1");
  // Compared as an optional, so that a printer without the member, which holds no value, does not
  // pass for one that says false.
  EXPECT_EQ(p.status_query, std::optional<bool>(false));
}

// An element and the problem it must end with; an empty problem means that it read without one.
struct LenientCase {
  std::string json;
  std::string problem;
};

// Every case keeps the first problem and what could be read before and after it.
TEST(PrinterReaderTest, KeepsTheFirstProblem) {
  // Where two members are wrong, the order of reading decides: {"id":7} leaves the id empty, but
  // "its id is not text" is noted before "it has no id" and stays. A null member counts as absent.
  const LenientCase cases[] = {
      {R"("p1")", "the server's description of it is not a printer"},
      {R"([1])", "the server's description of it is not a printer"},
      {R"({"id":7,"name":"Bar"})", "its id is not text"},
      {R"({"id":"p1","name":false,"address":1})", "its name is not text"},
      {R"({"id":"p","transport":{}})", "its transport is not text"},
      {R"({"id":"p","address":[]})", "its address is not text"},
      {R"({"id":"p","serial":"9600"})", "its serial settings cannot be read"},
      {R"({"id":"p","serial":{"baud":9600.5}})", "its baud rate is not a whole number"},
      {R"({"id":"p","serial":{"baud":"9600"}})", "its baud rate is not a whole number"},
      {R"({"id":"p","serial":{"parity":1}})", "its parity is not text"},
      {R"({"id":"p","serial":{"flow":true}})", "its flow control is not text"},
      {R"({"id":"p","ble":1})", "its Bluetooth LE settings cannot be read"},
      {R"({"id":"p","ble":{"profile":2}})", "its Bluetooth LE family is not text"},
      {R"({"id":"p","usb":"x"})", "its USB settings cannot be read"},
      {R"({"id":"p","usb":{"serialNumber":3}})", "its USB serial number is not text"},
      {R"({"id":"p","statusQuery":"no"})",
       "whether it may be asked how it is (statusQuery) is not true or false"},
      {R"({"id":"p","serial":null,"ble":null,"usb":null,"statusQuery":null})", ""},
      // Without an id it is left out: its problem says so before any other.
      {R"({"id":null,"name":false})", "it has no id"},
      {R"({"id":"","transport":1})", "it has no id"},
      {R"({"name":"Bar"})", "it has no id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.json).problem, c.problem) << c.json;
  }

  // Three things go wrong or right independently here: the id is refused, yet the name is read,
  // and a bad baud does not keep the parity after it from being read.
  Printer p = read(R"({"id":5,"name":"Bar","serial":{"baud":"x","parity":"odd"}})");
  EXPECT_EQ(p.id, "");
  EXPECT_EQ(p.name, "Bar");
  EXPECT_EQ(p.serial->baud, 0);
  EXPECT_EQ(p.serial->parity, "odd");

  // Serial settings that are not an object end the reading: nothing after them is taken.
  p = read(R"({"id":"p","serial":1,"ble":{"profile":"a"},"statusQuery":true})");
  EXPECT_EQ(p.id, "p");
  // The settings are stored only after they were read from an object, so a number leaves them
  // without a value. The failed step also short-circuits the ones for "ble" and "usb", and the
  // reader returns before "statusQuery".
  EXPECT_FALSE(p.serial.has_value());
  EXPECT_FALSE(p.ble.has_value());
  EXPECT_FALSE(p.status_query.has_value());
}

}  // namespace
}  // namespace quarnel::uplink
