/*
 * Checks how one printer's configuration becomes a transport or a refusal, without sending
 * anything. Both tests build a Config through the same helper and hand it to Open. The refusal
 * table compares whole error texts, so it pins the order of the checks as well as the wording. The
 * other test casts each opened transport to its concrete class and reads back its address,
 * settings and time limits.
 */
#include "printers/open.h"

#include <gtest/gtest.h>

#include "printers/serial.h"
#include "printers/spooler.h"
#include "printers/tcp.h"

namespace quarnel::printers {
namespace {

using namespace std::chrono_literals;

// Fields not set here keep the defaults of Config, so a case differs from the next only in what it
// names.
Config printer(std::string transport, std::string address) {
  Config c;
  c.id = "p1";
  c.transport = std::move(transport);
  c.address = std::move(address);
  return c;
}

TEST(OpenTest, Refusals) {
  struct Case {
    Config config;
    std::string error;
  };
  // Transport and address are both valid here, so only the problem text can cause the refusal.
  Config with_problem = printer("tcp", "192.168.1.50");
  with_problem.problem = "its description could not be read";
  Config problem_and_nothing_else = printer("ble", "");
  problem_and_nothing_else.problem = "no profile";
  // COM3 is an acceptable device, which leaves the parity as the one setting to refuse.
  Config mark = printer("serial", "COM3");
  mark.serial.parity = "mark";
  const std::string serial_refusal = "printer p1 cannot be driven: ";
  // Asks NewSerial for its own wording, so the COM cases pin only the prefix that Open adds and
  // not the serial text.
  auto serialError = [](const Config& c) { return NewSerial(c.address, c.serial).Err().Text(); };
  const Case cases[] = {
      {with_problem, "printer p1 cannot be driven: its description could not be read"},
      {problem_and_nothing_else, "printer p1 cannot be driven: no profile"},
      {printer("tcp", ""), "printer p1 has no address"},
      {printer("serial", ""), "printer p1 has no address"},
      {printer("queue", ""), "printer p1 has no address"},
      {printer("ble", ""), "printer p1 uses transport \"ble\", which this bridge cannot drive"},
      {printer("usb", "USB001"),
       "printer p1 uses transport \"usb\", which this bridge cannot drive"},
      {printer("TCP", "192.168.1.50"),
       "printer p1 uses transport \"TCP\", which this bridge cannot drive"},
      {printer("", "192.168.1.50"),
       "printer p1 uses transport \"\", which this bridge cannot drive"},
      {printer("serial", "COM0"), serial_refusal + serialError(printer("serial", "COM0"))},
      {printer("serial", "COM257"), serial_refusal + serialError(printer("serial", "COM257"))},
      {printer("serial", "COM03"), serial_refusal + serialError(printer("serial", "COM03"))},
      {mark, serial_refusal + "\"mark\" is not a parity (none, even or odd)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.transport + ":" + c.config.address);
    auto opened = Open(c.config);
    // Stops the test here when the printer did open, because the next line reads the error.
    ASSERT_FALSE(opened.Ok());
    EXPECT_EQ(opened.Err().Text(), c.error);
  }
}

// Opens the printer with the status questions off; its transport as a T, null when it is none.
template <typename T>
std::shared_ptr<T> openAs(std::string transport, std::string address) {
  Config c = printer(std::move(transport), std::move(address));
  c.no_status_query = true;
  auto opened = Open(c);
  // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void; the
  // return below therefore handles a failed open itself.
  EXPECT_TRUE(opened.Ok()) << opened.Err().Text();
  return opened.Ok() ? std::dynamic_pointer_cast<T>(*opened) : nullptr;
}

TEST(OpenTest, Transports) {
  auto as_tcp = openAs<TCP>("tcp", "192.168.1.50");
  ASSERT_NE(as_tcp, nullptr);
  // An address without a port comes back with :9100 added.
  EXPECT_EQ(as_tcp->Addr(), "192.168.1.50:9100");
  EXPECT_TRUE(as_tcp->Settings().no_status_query);

  // Zero baud and empty parity and flow take the defaults.
  auto as_serial = openAs<Serial>("serial", "com3");
  ASSERT_NE(as_serial, nullptr);
  EXPECT_EQ(as_serial->Device(), "com3");
  EXPECT_TRUE(as_serial->Settings().no_status_query);
  EXPECT_EQ(as_serial->SendTimeout(), 180s);

  auto as_queue = openAs<Spooler>("queue", "EPSON TM-T20III Receipt");  // no status questions
  ASSERT_NE(as_queue, nullptr);
  EXPECT_EQ(as_queue->Queue(), "EPSON TM-T20III Receipt");
  EXPECT_EQ(as_queue->Settings().wait, 20s);
  EXPECT_EQ(as_queue->Settings().printing_for, 120s);
  EXPECT_EQ(as_queue->Settings().poll_every, 250ms);
  EXPECT_EQ(as_queue->Settings().confirm_for, 2s);
  EXPECT_EQ(as_queue->SendTimeout(), 137s);
}

}  // namespace
}  // namespace quarnel::printers
