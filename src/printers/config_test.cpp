/*
 * Pins down the serial settings' checks and defaults, the cleaning of USB serial numbers, and the
 * stored printer list in both directions. Most tests run a table of inputs against exact expected
 * results, error texts included, so rewording a message or reordering the written members fails
 * here. The list cases are written, compared as text and read back, which ties writer and reader
 * to each other. The reader is also given sparse lists it must accept and malformed ones it must
 * refuse.
 */
#include "printers/config.h"

#include <gtest/gtest.h>

namespace quarnel::printers {
namespace {

TEST(SerialSettingsTest, CheckAcceptsOnlyWhatTheBridgeCanSet) {
  struct Case {
    SerialSettings s;
    std::string error;  // empty: accepted
  };
  // Entries with two faults fix the order of the checks: 9601 with "mark" reports the baud rate,
  // and "mark" with "bogus" reports the parity.
  const Case cases[] = {
      {{9600, "none", "none"}, ""},
      {{1200, "even", "rtscts"}, ""},
      {{115200, "odd", "dsrdtr"}, ""},
      {{57600, "none", "xonxoff"}, ""},
      {{0, "none", "none"}, "0 is not a baud rate this bridge can set"},
      {{9601, "mark", "none"}, "9601 is not a baud rate this bridge can set"},
      {{9600, "mark", "bogus"}, "\"mark\" is not a parity (none, even or odd)"},
      {{9600, "None", "none"}, "\"None\" is not a parity (none, even or odd)"},
      {{9600, "", "none"}, "\"\" is not a parity (none, even or odd)"},
      {{9600, "none", "RTSCTS"},
       "\"RTSCTS\" is not a flow control (none, rtscts, dsrdtr or xonxoff)"},
  };
  for (const Case& c : cases) {
    base::Status st = c.s.Check();
    // An accepted case expects an empty text, so one comparison covers both outcomes.
    EXPECT_EQ(st.Text(), c.error) << c.s.baud << " " << c.s.parity << " " << c.s.flow;
  }
}

TEST(SerialSettingsTest, DefaultsFillOnlyWhatIsMissing) {
  EXPECT_EQ((SerialSettings{}.WithDefaults()), (SerialSettings{9600, "none", "none"}));
  EXPECT_EQ((SerialSettings{19200, "even", ""}.WithDefaults()),
            (SerialSettings{19200, "even", "none"}));
  // Empty settings fail Check by themselves, for their zero baud rate; they pass only once the
  // defaults are filled in.
  EXPECT_TRUE(SerialSettings{}.WithDefaults().Check().Ok());
  EXPECT_EQ((SerialSettings{9600, "none", "dsrdtr"}.HandshakeLine()), "DSR");
  EXPECT_EQ((SerialSettings{9600, "none", "rtscts"}.HandshakeLine()), "CTS");
  EXPECT_EQ((SerialSettings{9600, "none", "xonxoff"}.HandshakeLine()), "");
}

TEST(USBSerialNumberTest, Cleaning) {
  struct Case {
    std::string in, out;
  };
  // Literals are split after a hex escape because it would otherwise swallow following hex digits,
  // such as the C and D of "CD". E2 82 is a valid start cut short and gives one "?", whereas ED
  // cannot be followed by A0, so ED A0 80 gives three.
  const Case cases[] = {
      {"AB\x01"
       "CD",
       "ABCD"},
      {"   ", ""},
      {" AB ", " AB "},
      {"\xFF"
       "A",
       "?A"},
      {"\xE2\x82"
       "A",
       "?A"},
      {"\xED\xA0\x80", "???"},
      {"\xF0\x90\x80", "?"},  // a four-byte sequence cut short is one subpart
      {"\xC0\xAF", "??"},     // C0 never leads
      {"A\xC2\xAD"
       "B",
       "AB"},  // soft hyphen, Cf
      {"\xE2\x80\x8B"
       "X",
       "X"},  // zero-width space, Cf
      {"\t\x0B \x7F", ""},
      {"Ωμέγα-1", "Ωμέγα-1"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(USBSerialNumberOf(c.in), c.out) << c.in;
}

TEST(ConfigListTest, StoredFormIsExact) {
  Config tcp;
  tcp.id = "p1";
  tcp.transport = "tcp";
  tcp.address = "192.168.1.50";
  // Filled by position, so reordering the fields of Config or SerialSettings changes what this
  // means.
  Config serial{"p<2>", "serial", "COM3", {9600, "none", "xonxoff"}, "", "", true, "a & b"};
  Config usb{"p3", "usb", "", {}, "auto", "SN\"1\u00e9", false, ""};
  struct Case {
    std::vector<Config> list;
    std::string json;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{tcp},
       R"([{"ID":"p1","Transport":"tcp","Address":"192.168.1.50",)"
       R"("Serial":{"baud":0,"parity":"","flow":""},"Problem":""}])"},
      {{serial, usb},
       R"([{"ID":"p\u003c2\u003e","Transport":"serial","Address":"COM3",)"
       R"("Serial":{"baud":9600,"parity":"none","flow":"xonxoff"},"NoStatusQuery":true,)"
       R"("Problem":"a \u0026 b"},)"
       R"({"ID":"p3","Transport":"usb","Address":"","Serial":{"baud":0,"parity":"","flow":""},)"
       R"("BLEProfile":"auto","USBSerialNumber":"SN\"1é","Problem":""}])"},
  };
  // The exact text guards lists already stored, and the way back shows that members left out
  // return as equal values.
  for (const Case& c : cases) {
    EXPECT_EQ(ConfigsJSON(c.list), c.json);
    auto back = ReadConfigs(c.json);
    ASSERT_TRUE(back.Ok()) << back.Err().Text();
    EXPECT_EQ(*back, c.list);
  }
}

TEST(ConfigListTest, ReaderIsLenient) {
  auto list =
      ReadConfigs(R"([{"ID":"p1","Transport":"serial","Address":"COM3","Serial":{"baud":9600},)"
                  R"("NoStatusQuery":true,"Extra":[1,2]},{"ID":"p2"},{"ID":"p3","Problem":null}])");
  ASSERT_TRUE(list.Ok()) << list.Err().Text();
  ASSERT_EQ(list->size(), 3u);
  // Parity and flow stay empty although a baud rate was given: reading does not fill in defaults.
  EXPECT_EQ((*list)[0], (Config{"p1", "serial", "COM3", {9600, "", ""}, "", "", true, ""}));
  Config only_id;
  only_id.id = "p2";
  EXPECT_EQ((*list)[1], only_id);
  only_id.id = "p3";
  EXPECT_EQ((*list)[2], only_id);
  EXPECT_TRUE(ReadConfigs("[]")->empty());
}

TEST(ConfigListTest, ReaderRefusesWhatIsNotAList) {
  // The cases fail at successive stages: parsing, the root's type, an entry's type, then the type
  // of a single member.
  const char* bad[] = {"",
                       "{",
                       "{}",
                       "[1]",
                       R"([{"ID":5}])",
                       R"([{"Serial":{"baud":"x"}}])",
                       R"([{"Serial":{"baud":9600.5}}])",
                       R"([{"NoStatusQuery":"yes"}])"};
  for (const char* text : bad) EXPECT_FALSE(ReadConfigs(text).Ok()) << text;
}

}  // namespace
}  // namespace quarnel::printers
