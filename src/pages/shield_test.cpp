#include "pages/shield.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/log_lines.h"

namespace quarnel::pages {
namespace {

constexpr char kFaulted[] =
    "level=ERROR msg=\"a part of the bridge's side for the shop's pages failed in an unexpected "
    "way; that part is off until the bridge restarts, and the bridge prints all the same\"";

// A fault is logged once per part name and per shield; the part runs again in full at its
// next call.
TEST(ShieldTest, LogsTheFirstFaultOfEachPart) {
  auto lines = std::make_shared<quarnel::testing::LogLines>();
  Shield shield(quarnel::testing::LoggerTo(lines));
  int runs = 0;
  auto failing = [&] {
    ++runs;
    throw std::runtime_error("the hub went away");
  };
  EXPECT_FALSE(shield.Run("counting the pages", failing));
  EXPECT_FALSE(shield.Run("counting the pages", failing));
  EXPECT_FALSE(shield.Run("telling the pages what changed on the server", [] { throw 7; }));
  EXPECT_TRUE(shield.Run("counting the pages", [&] { ++runs; }));
  EXPECT_EQ(runs, 3);

  EXPECT_EQ(lines->Count(
                {kFaulted, "part=\"counting the pages\"", "fault=\"the hub went away\"", "at=\""}),
            1)
      << lines->All();
  EXPECT_EQ(lines->Count({kFaulted, "part=\"telling the pages what changed on the server\"",
                          "fault=\"a fault that is not a standard exception\""}),
            1)
      << lines->All();
  EXPECT_EQ(lines->Count(kFaulted), 2);

  // The shield of the next core start logs its first fault again.
  Shield next(quarnel::testing::LoggerTo(lines));
  EXPECT_FALSE(next.Run("counting the pages", failing));
  EXPECT_EQ(lines->Count({kFaulted, "part=\"counting the pages\""}), 2);
}

}  // namespace
}  // namespace quarnel::pages
