// The command line of `quarnel` as a user meets it: words, flags, output and exit codes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/road.h"

namespace quarnel::e2e {
namespace {

// Runs the program once for each row and compares its exit code and output. In the table, 2 goes
// with words or flags that were not understood, 1 with a command that was understood but failed,
// and 0 with success, which includes an asked-for usage text and an installer name that holds no
// pairing.
TEST(CommandLineTest, WordsAndTheirExitCodes) {
  const Bridge bridge;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // all of standard output
    // Left empty, it demands silence on standard error, as the version row does.
    std::string err;  // a part of standard error
  };
  // The status, found and restart rows share this address and need it to have no bridge listening,
  // since they expect the failure to reach one.
  const std::string control = "127.0.0.1:" + std::to_string(FreePort());
  const Case cases[] = {
      {{}, 2, "", "Quarnel 0.5.1\n\n  quarnel pair --url"},
      {{"help"}, 2, "", "Quarnel 0.5.1\n"},
      {{"help"},
       2,
       "",
       "A running bridge listens for the shop's pages on port 47611 (plain) and 47612\n(HTTPS, "
       "with a certificate authority of its own); QUARNEL_LAN_HTTP and\nQUARNEL_LAN_HTTPS in its "
       "environment each name another port or close it\nwith \"off\", and status shows what it "
       "did."},
      // Debian has runuser, not always sudo.
      {{"help"},
       2,
       "",
       "  runuser -u quarnel -- quarnel pair --url https://<the shop's address> --code "
       "XXXX-XXXX-XXXX\n"},
      {{"Version"}, 2, "", "Quarnel 0.5.1\n"},
      {{"version"}, 0, "Quarnel 0.5.1 linux/amd64\n", ""},
      {{"pair", "--url", "https://shop.example", "--code="},
       2,
       "",
       "pair needs --url and --code\n"},
      {{"pair", "-h"}, 0, "", "Usage of pair:\n"},
      {{"run", "--nope"}, 2, "", "flag provided but not defined: -nope\nUsage of run:\n"},
      {{"status", "--control", control},
       1,
       "",
       "the bridge on this PC is not running or not reachable: "},
      {{"found", "-control=" + control},
       1,
       "",
       "the bridge on this PC is not running or not reachable: "},
      {{"restart", "--control", control},
       1,
       "",
       "the bridge on this PC did not take the command: "},
      {{"status", "--control="},
       1,
       "",
       "the bridge on this PC is not running or not reachable: the control address is empty\n"},
      {{"disable", "--control", ""},
       1,
       "",
       "the bridge on this PC did not take the command: the control address is empty\n"},
      {{"service"}, 2, "", "Quarnel 0.5.1\n"},
      {{"service", "start"}, 2, "", "Quarnel 0.5.1\n"},
      {{"service", "install", "--nope"}, 2, "", "Usage of service install:\n"},
      // Refused before anything of the machine is looked at or changed.
      {{"service", "install", "--control", "127.0.0.1:47610\nUser=root"},
       1,
       "",
       "service install: --control \"127.0.0.1:47610\\nUser=root\" holds a control character"},
      {{"service", "install", "--control", "0.0.0.0:47610"},
       1,
       "",
       "service install: --control \"0.0.0.0:47610\": the control channel only listens on "
       "loopback, not on 0.0.0.0\n"},
      {{"launch", "--nope"}, 2, "", "Usage of launch:\n"},
      {{"launch", "--data-dir", "/dev/null/data"},
       1,
       "",
       "level=ERROR msg=\"the launcher stopped\" error=\"mkdir /dev/null: not a directory\"\n"},
      {{"pairing-from-installer"}, 0, "", ""},
      {{"pairing-from-installer", "Setup.exe"}, 0, "", ""},
      {{"pairing-from-installer",
        "C:\\Downloads\\Setup--Shop.Example:8443--abcd-efgh-jk12 (2).exe"},
       0,
       "https://shop.example:8443\nABCD-EFGH-JK12\n",
       ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {QuarnelBin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Ran ran = RunToEnd(argv, bridge.Environment());
    // The first row has no arguments, so reading args[0] there would go past the end of an empty
    // vector.
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    // EXPECT rather than ASSERT, so that one failing row does not hide the results of the rows
    // after it.
    EXPECT_EQ(ran.code, c.code) << name << "\n" << ran.err;
    EXPECT_EQ(ran.out, c.out) << name;
    // An empty part would be found in whatever text was printed, so silence needs a comparison of
    // its own.
    if (c.err.empty()) {
      EXPECT_EQ(ran.err, "") << name;
    } else {
      EXPECT_TRUE(Has(ran.err, c.err)) << name << "\n" << ran.err;
    }
  }
}

TEST(CommandLineTest, ARefusedPairingLeavesNoDataDirectory) {
  const Shop shop;
  const Bridge bridge;
  const Ran ran = bridge.Pair(shop.Origin(), "WRON-GCOD-EXXX");
  EXPECT_EQ(ran.code, 1);
  EXPECT_TRUE(Has(ran.err, "pairing failed: ")) << ran.err;
  // The folder must be absent, not merely empty: one made before the shop's refusal and left
  // behind fails here.
  EXPECT_FALSE(std::filesystem::exists(bridge.DataDir()));
}

// `pair` run as root by mistake on the data directory of the service's account: refused, and the
// directory stays the service's, as it was.
TEST(CommandLineTest, PairLeavesADataDirectoryOfAnotherAccountAlone) {
  // The expected message also names root (uid 0) as the caller, so the pairing itself must run as
  // root too.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  const Shop shop;
  const Bridge bridge;
  const std::string dir = bridge.DataDir();
  // create_directory returns true only for a folder it made, so one left from before stops the
  // test here.
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  // Differs from 0700 on purpose of the check below: a program that closed the folder to others
  // before refusing would change these bits.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  // The entry lives in static storage that another account lookup in this process may overwrite,
  // and its name is still read after the pairing.
  const passwd* nobody = ::getpwuid(65534);
  ASSERT_NE(nobody, nullptr);

  const Ran ran = bridge.Pair(shop.Origin());
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "pairing failed: could not close " + dir + " to other accounts: " + dir +
                         " belongs to the account " + nobody->pw_name +
                         " (uid 65534), not to root (uid 0), which runs this\n");
  struct stat st {};
  // Without a successful stat the checks below would compare zeroed fields.
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // The mask drops the file type and keeps the permission, set-id and sticky bits: a folder's
  // 040750 becomes 0750.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // Root can write here whoever owns the folder, so ownership and mode alone would not show a file
  // left inside.
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "no store may be made in it";
}

}  // namespace
}  // namespace quarnel::e2e
