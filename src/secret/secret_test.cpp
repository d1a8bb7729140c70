/*
 * Exercises sealing and opening bytes under a machine key file, and closing a folder to other
 * accounts. The fixture publishes the key's path through an environment variable, so Seal, Open
 * and MachineKey::Read meet a missing, fixed, malformed or swapped key just by which path is set
 * and what lies there. Seal makes the key file when there is none, while Open and MachineKey::Read
 * fail without one, and several tests depend on that order. The folder tests compare mode bits and
 * owners, and as root they also try a listing from a child process under another account.
 */
#include "secret/secret.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace quarnel::secret {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Each test gets its own folder and its own machine key file in it (not yet made).
class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override { UseKey(dir_ / "keys" / "machine.key"); }
  void TearDown() override { ::unsetenv("QUARNEL_MACHINE_KEY"); }
  // Sets key_ and the environment together, so the checks on the file and the calls under test
  // speak of one key. Nothing is created here. A second call within a test replaces the first
  // path, because setenv is told to overwrite.
  void UseKey(const fs::path& path) {
    key_ = path;
    ::setenv("QUARNEL_MACHINE_KEY", path.c_str(), 1);
  }

  // Declared before dir_, because members are initialised in declaration order and dir_ takes its
  // path from this one.
  const quarnel::testing::TempDir tmp_{"quarnel-secret"};
  const fs::path dir_ = tmp_.Path();
  fs::path key_;
};

TEST_F(SecretTest, OpenGivesBackWhatSealSealed) {
  Bytes binary(4096);
  // The product wraps at 256: i = 37 gives 259, stored as 3. As 7 and 256 share no factor, each
  // run of 256 bytes holds every byte value once, zero included.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i * 7);
  for (const Bytes& plain : {Bytes{}, bytesOf("x"), bytesOf("device-token-1234"), binary}) {
    auto sealed = Seal(plain);
    ASSERT_TRUE(sealed.Ok()) << sealed.Err().Text();
    auto opened = Open(*sealed);
    ASSERT_TRUE(opened.Ok()) << opened.Err().Text();
    EXPECT_EQ(*opened, plain);
    if (plain.size() >= 8) {  // a shorter run can turn up in random bytes by chance
      EXPECT_EQ(std::search(sealed->begin(), sealed->end(), plain.begin(), plain.end()),
                sealed->end())
          << "the plain bytes show in the box";
    }
  }
}

// Boxes sealed by an earlier build under a fixed key: what a database already holds must
// still open, whole and through a kept key.
TEST_F(SecretTest, BoxesAlreadyStoredStillOpen) {
  const auto fromHex = [](std::string_view hex) {
    Bytes out;
    // Two digits make a byte, so "7eb5" gives 0x7e and 0xb5. The bound drops an odd last digit
    // instead of reading past the end.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back(
          static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
  };
  // The key is written by hand here, so its folder has to exist first: an ofstream that cannot
  // open its file fails silently.
  fs::create_directories(key_.parent_path());
  // The unnamed stream closes at the end of the statement, so the key is in the file before it is
  // read below. The bytes from fromHex live just as long, which keeps the pointer valid while the
  // string copies them.
  std::ofstream(key_, std::ios::binary) << std::string(
      reinterpret_cast<const char*>(
          fromHex("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f").data()),
      32);
  const struct {
    const char* box_hex;
    const char* plain;
  } cases[] = {
      {"7eb5b218365e0629f49eb3801de1067527359ffb74ab2e83869eb75a168c6059bc3ac5e0edfcf001d9c460a966",
       "the shop's token\n"},
      {"02e05f563188579a432779913fe01d241abdd148745cffaa167e8d46", ""},
  };
  auto key = MachineKey::Read();
  ASSERT_TRUE(key.Ok()) << key.Err().Text();
  for (const auto& c : cases) {
    for (const auto& opened : {Open(fromHex(c.box_hex)), key->Open(fromHex(c.box_hex))}) {
      ASSERT_TRUE(opened.Ok()) << opened.Err().Text();
      EXPECT_EQ(*opened, bytesOf(c.plain));
    }
  }
}

TEST_F(SecretTest, FirstSealMakesAPrivateKeyThatLaterCallsKeep) {
  auto first = Seal(bytesOf("a"));
  ASSERT_TRUE(first.Ok()) << first.Err().Text();
  struct stat st {};
  ASSERT_EQ(::stat(key_.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits beside the permissions and drops the file type, so a
  // stray special bit fails the check too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // Has to reuse the key file: a new key written here would leave the first box shut.
  auto second = Seal(bytesOf("a"));
  ASSERT_TRUE(second.Ok());
  EXPECT_NE(*first, *second) << "two boxes of the same bytes must not be equal";
  EXPECT_TRUE(Open(*first).Ok());
  EXPECT_TRUE(Open(*second).Ok());
}

TEST_F(SecretTest, BoxesThatDoNotOpen) {
  auto sealed = Seal(bytesOf("the lan secret"));
  ASSERT_TRUE(sealed.Ok());
  Bytes flipped = *sealed;
  // A single changed bit is enough: Open has to refuse the box, not give back altered bytes.
  flipped[flipped.size() / 2] ^= 0x01;
  // Twenty bytes are fewer than the 28 of the stored box above that holds an empty plain text.
  Bytes cut(sealed->begin(), sealed->begin() + 20);

  struct Case {
    const char* name;
    Bytes box;
  };
  for (const Case& c : {Case{"damaged", flipped}, Case{"too short", cut}, Case{"empty", {}}}) {
    auto opened = Open(c.box);
    ASSERT_FALSE(opened.Ok()) << c.name;
    // rfind from position 0 can match only at the front, so this asks whether the text starts with
    // the prefix.
    EXPECT_EQ(opened.Err().Text().rfind("open: ", 0), 0u) << opened.Err().Text();
  }

  // Another machine: another key.
  UseKey(dir_ / "other.key");
  // No file lies at the new path yet, so this fails for want of a key. The Seal below then makes
  // one, and the same box is refused again, now because the key is a different one.
  auto elsewhere = Open(*sealed);
  ASSERT_FALSE(elsewhere.Ok());
  EXPECT_EQ(elsewhere.Err().Text().rfind("open: ", 0), 0u) << elsewhere.Err().Text();
  ASSERT_TRUE(Seal(bytesOf("other")).Ok());
  elsewhere = Open(*sealed);
  ASSERT_FALSE(elsewhere.Ok());
  EXPECT_EQ(elsewhere.Err().Text(),
            "open: the bytes were not sealed under this machine's key, or are damaged");
}

TEST_F(SecretTest, OpenWithoutAKeyFailsAndMakesNone) {
  auto opened = Open(Bytes(40, 1));
  ASSERT_FALSE(opened.Ok());
  EXPECT_EQ(opened.Err().Text(), "open: open " + key_.string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(key_));
}

TEST_F(SecretTest, AKeptKeyOpensWhatItWasReadFor) {
  auto none = MachineKey::Read();
  ASSERT_FALSE(none.Ok());
  EXPECT_EQ(none.Err().Text(), "open: open " + key_.string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(key_));

  auto sealed = Seal(bytesOf("qr secret"));
  ASSERT_TRUE(sealed.Ok()) << sealed.Err().Text();
  auto key = MachineKey::Read();
  ASSERT_TRUE(key.Ok()) << key.Err().Text();
  // Read once: the file going away does not take the key with it.
  fs::remove(key_);
  auto opened = key->Open(*sealed);
  ASSERT_TRUE(opened.Ok()) << opened.Err().Text();
  EXPECT_EQ(*opened, bytesOf("qr secret"));
  // A box of another key does not open under it.
  auto other = Seal(bytesOf("x"));
  ASSERT_TRUE(other.Ok());
  // The Seal above found no key file and made a new one, so its box belongs to another key than
  // the one held in `key`.
  auto refused = key->Open(*other);
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Err().Text(),
            "open: the bytes were not sealed under this machine's key, or are damaged");
}

TEST_F(SecretTest, AKeyFileOfTheWrongLengthIsRefused) {
  fs::create_directories(key_.parent_path());
  // Unlike a missing file, which Seal fills with a new key, a file of five bytes is an error.
  std::ofstream(key_) << "short";
  auto sealed = Seal(bytesOf("a"));
  ASSERT_FALSE(sealed.Ok());
  EXPECT_EQ(sealed.Err().Text(),
            "seal: machine key " + key_.string() + ": it is not 32 bytes long");
}

TEST_F(SecretTest, RacingFirstSealsAgreeOnOneKey) {
  constexpr int kThreads = 8;
  // Sized and filled beforehand: each thread assigns only its own element and the vector never
  // grows, so the writes need no lock.
  std::vector<base::Result<Bytes>> boxes(kThreads, base::Error("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&boxes, i] { boxes[i] = Seal(bytesOf("same")); });
  }
  // The boxes may be read only after the joins, which order the threads' writes before the reads
  // below.
  for (auto& t : threads) t.join();
  for (const auto& box : boxes) {
    ASSERT_TRUE(box.Ok()) << box.Err().Text();
    // Opens under the one key file that is left, so a thread that sealed under a key that lost the
    // race shows up here.
    auto opened = Open(*box);
    EXPECT_TRUE(opened.Ok()) << opened.Err().Text();
  }
  for (const auto& entry : fs::directory_iterator(key_.parent_path())) {
    EXPECT_EQ(entry.path(), key_) << "a temporary key file was left behind";
  }
}

class RestrictDirTest : public SecretTest {};

// Whether an account other than ours can list `path`, tried in a child process.
bool otherAccountCanList(const fs::path& path) {
  const passwd* nobody = ::getpwnam("nobody");
  // Without that account the answer is false, which fails the caller's premise check instead of
  // letting the test pass unproven.
  if (nobody == nullptr) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, since setgid would be refused once setuid has given up root. _exit
    // leaves the child without running the test program's own cleanup.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    ::_exit(ec ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Only a normal exit with 0 counts. A refused listing (1), a failed switch of account (2) and
  // death by a signal all read as no.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(RestrictDirTest, ClosesTheFolderToOtherAccounts) {
  fs::path data = dir_ / "data";
  fs::create_directories(data / "versions");
  fs::permissions(data, fs::perms::all);
  // Mode 0711 lets other accounts pass through dir_ without listing it, so that `data` alone
  // decides what the child can reach.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_TRUE(otherAccountCanList(data)) << "the test's own premise failed";
  }

  base::Status status = RestrictDir(data.string());
  ASSERT_TRUE(status.Ok()) << status.Text();

  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  if (root) {
    EXPECT_FALSE(otherAccountCanList(data));
    // The subfolder is barred by its parent: the way to it leads through `data`.
    EXPECT_FALSE(otherAccountCanList(data / "versions"));
  }
}

// A folder of the service's account, closed by a command run as root by mistake: it stays the
// service's, as it was.
TEST_F(RestrictDirTest, AFolderOfAnotherAccountIsRefusedAndLeftAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  // Looked up by the number that chown gets below, so the expected message carries whatever name
  // this system gives it.
  const passwd* nobody = ::getpwuid(65534);
  ASSERT_NE(nobody, nullptr);
  fs::path data = dir_ / "data";
  fs::create_directories(data);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);

  base::Status status = RestrictDir(data.string());
  ASSERT_FALSE(status.Ok());
  EXPECT_EQ(status.Text(), data.string() + " belongs to the account " + nobody->pw_name +
                               " (uid 65534), not to root (uid 0), which runs this");

  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The refusal has to come before any change, so the mode and both ids are still those set above.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);

  // An owner without an account name is written as its number.
  ASSERT_EQ(::chown(data.c_str(), 54321, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::getpwuid(54321), nullptr) << "the test's own premise failed";
  status = RestrictDir(data.string());
  ASSERT_FALSE(status.Ok());
  EXPECT_EQ(
      status.Text(),
      data.string() + " belongs to the account uid 54321, not to root (uid 0), which runs this");
}

TEST_F(RestrictDirTest, AMissingFolderIsThePlatformsError) {
  fs::path missing = dir_ / "missing";
  base::Status status = RestrictDir(missing.string());
  ASSERT_FALSE(status.Ok());
  EXPECT_EQ(status.Text(), "open " + missing.string() + ": no such file or directory");
}

}  // namespace
}  // namespace quarnel::secret
