/*
 * Checks the port texts, the status sentences, the choice by environment value and the nft runs
 * without touching the system's firewall. The first two tests call the functions directly. The
 * others use a fixture that writes a shell script in place of nft into a temporary directory; it
 * appends its arguments to one file and takes its output and exit status from two more, which a
 * test fills before the call. Nftables reaches the script through its command option or through
 * PATH.
 */
#include "firewall/firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "firewall/nftables.h"
#include "support/temp_dir.h"

namespace quarnel::firewall {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ReadFile;
using quarnel::testing::TempDir;
using ::testing::HasSubstr;

// Out of order, with one port twice and two outside 1..65535, so that one list shows the sorting,
// the dropping of repeats and the range check.
const Ports kTcp{47613, 47611, 0, 47613, 70000, 47612};
const Ports kUdp{47613};

TEST(SentenceTest, PortsOnceAscendingAndOnlyUsableOnes) {
  EXPECT_EQ(PortList(kTcp), (Ports{47611, 47612, 47613}));
  EXPECT_EQ(PortsText(kTcp, kUdp), "TCP 47611, 47612, 47613 and UDP 47613");
  EXPECT_EQ(PortsText({}, kUdp), "UDP 47613");

  const NotManaged none;
  const Nftables nft;
  EXPECT_EQ(none.Sentence(kTcp, kUdp),
            "no firewall rule is managed on this PC; a firewall that runs here must let in TCP "
            "47611, 47612, 47613 and UDP 47613 itself");
  EXPECT_EQ(nft.Sentence(kTcp, kUdp),
            "TCP 47611, 47612, 47613 and UDP 47613 let in only from this PC and the private "
            "networks 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16 (nftables table inet quarnel)");
  for (const Firewall* f : std::initializer_list<const Firewall*>{&none, &nft}) {
    EXPECT_EQ(f->Sentence({}, {}), "no port to open");
    // Ports just outside the range count as no port.
    EXPECT_EQ(f->Sentence({0, 65536}, {-1}), "no port to open");
  }
}

TEST(ChooseTest, ByTheEnvironmentsWord) {
  auto none = Choose("");
  ASSERT_TRUE(none.Ok());
  EXPECT_NE(dynamic_cast<NotManaged*>(none->get()), nullptr);
  auto nft = Choose("nftables");
  ASSERT_TRUE(nft.Ok());
  EXPECT_NE(dynamic_cast<Nftables*>(nft->get()), nullptr);
  EXPECT_EQ(Choose("ufw").AsStatus().Text(),
            "QUARNEL_FIREWALL=\"ufw\" names no firewall this bridge can manage; it manages "
            "\"nftables\" or none");
}

// An nft that records each call's arguments (each followed by a line feed, after a "call"
// line) and answers
// with the output and status the test sets.
class FakeNft : public ::testing::Test {
 protected:
  // Each call is appended, so Calls() shows all runs of a test in order. Files the test did not
  // write are no failure: cat's complaint is discarded and the status falls back to 0.
  void SetUp() override {
    std::ofstream(program())
        << "#!/bin/sh\n"
           "{ echo call; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> " +
               dir_.File("calls") +
               "\n"
               "cat " +
               dir_.File("says") +
               " 2>/dev/null\n"
               "exit $(cat " +
               dir_.File("status") + " 2>/dev/null || echo 0)\n";
    // The file was closed at the end of the statement above, as Linux refuses to run one still
    // open for writing.
    fs::permissions(program(), fs::perms::owner_all);
  }
  std::string program() const { return dir_.File("nft"); }
  void Answer(const std::string& says, int status) {
    std::ofstream(dir_.File("says")) << says;
    std::ofstream(dir_.File("status")) << status;
  }
  std::string Calls() const { return ReadFile(dir_.Path() / "calls"); }

  TempDir dir_{"firewall"};
};

const char kRemoval[] = "table inet quarnel {}\ndelete table inet quarnel\n";

TEST_F(FakeNft, EnsureReplacesTheWholeTableInOneRun) {
  Nftables nft({.command = {program(), "-j"}});
  ASSERT_TRUE(nft.Ensure(base::Context::Background(), kTcp, kUdp).Ok());
  const std::string calls = Calls();
  // The whole script arrives as a single argument after the option's words. It ends in a line feed
  // of its own, and printf adds the extra one.
  EXPECT_EQ(calls, "call\n-j\n" + Nftables::Script(kTcp, kUdp) + "\n");
  for (const char* line :
       {"table inet quarnel {}\ndelete table inet quarnel\ntable inet quarnel {\n",
        "\t\ttype filter hook input priority filter; policy accept;\n",
        "\t\ttcp dport { 47611, 47612, 47613 } ip saddr { 10.0.0.0/8, 172.16.0.0/12, "
        "192.168.0.0/16 } accept\n\t\ttcp dport { 47611, 47612, 47613 } drop\n",
        "\t\tudp dport { 47613 } ip saddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 } "
        "accept\n\t\tudp dport { 47613 } drop\n"}) {
    EXPECT_THAT(calls, HasSubstr(line));
  }
}

TEST_F(FakeNft, NoPortOnlyRemovesAndRemovalOfNoTableSucceeds) {
  Nftables nft({.command = {program()}});
  ASSERT_TRUE(nft.Ensure(base::Context::Background(), {0}, {}).Ok());
  ASSERT_TRUE(nft.Remove(base::Context::Background()).Ok());
  // Port 0 is not usable, so Ensure sends the same commands as Remove.
  EXPECT_EQ(Calls(), std::string("call\n") + kRemoval + "\ncall\n" + kRemoval + "\n");
}

TEST_F(FakeNft, FailuresSayWhatNftSaid) {
  // Only the first of these lines may appear in the errors below; the rest shows where nft
  // stopped.
  Answer(
      "Error: Could not process rule: Operation not permitted\n"
      "table inet quarnel {}\n^^^^^\n",
      1);
  Nftables nft({.command = {program()}});
  EXPECT_EQ(
      nft.Ensure(base::Context::Background(), kTcp, {}).Text(),
      "nftables did not take the table \"inet quarnel\" (root rights are needed): " + program() +
          " exited with status 1: Error: Could not process rule: Operation not permitted");
  EXPECT_EQ(nft.Remove(base::Context::Background()).Text(),
            "the nftables table \"inet quarnel\" could not be removed: " + program() +
                " exited with status 1: Error: Could not process rule: Operation not permitted");

  // This program cannot be started, so there is no exit status and the texts come from the other
  // error branch of Ensure and Remove.
  Nftables missing({.command = {dir_.File("no-nft")}});
  EXPECT_EQ(missing.Ensure(base::Context::Background(), kTcp, {}).Text(),
            "the nftables table \"inet quarnel\" could not be made: " + dir_.File("no-nft") +
                " could not be started: no such file or directory");
  EXPECT_EQ(missing.Remove(base::Context::Background()).Text(),
            "the nftables table \"inet quarnel\" could not be removed: " + dir_.File("no-nft") +
                " could not be started: no such file or directory");
}

TEST_F(FakeNft, RemovalUsesNftablesWhereverNftIsInstalled) {
  EXPECT_NE(dynamic_cast<Nftables*>(ForRemoval({.command = {program()}}).get()), nullptr);
  EXPECT_NE(dynamic_cast<NotManaged*>(ForRemoval({.command = {dir_.File("no-nft")}}).get()),
            nullptr);
  const char* path = std::getenv("PATH");
  const std::string saved = path != nullptr ? path : "";
  ::setenv("PATH", dir_.Path().c_str(), 1);
  // The default command is the bare word nft, which is searched for on PATH; the fixture's script
  // has that name.
  const bool on_path = dynamic_cast<Nftables*>(ForRemoval().get()) != nullptr;
  ::setenv("PATH", "/nowhere", 1);
  const bool off_path = dynamic_cast<NotManaged*>(ForRemoval().get()) != nullptr;
  ::setenv("PATH", saved.c_str(), 1);
  // Checked after PATH is back, so the checks do not run with the changed value.
  EXPECT_TRUE(on_path);
  EXPECT_TRUE(off_path);
}

}  // namespace
}  // namespace quarnel::firewall
