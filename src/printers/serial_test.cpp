/*
 * Exercises the serial transport in two ways: over pseudo-terminals joined by a socat process, so
 * that bytes pass through the kernel's line settings, and over an in-memory port whose modem
 * lines, intake and output queue a test sets by hand. On the pseudo-terminals a responder thread
 * reads the far end, records what came and writes scripted answers, sharing both with the test
 * body under one mutex. In memory, the opener placed in the options hands out ports that share one
 * line state. A test there arranges the line, runs a send or a status check, then compares the
 * result with what the line recorded.
 */
#include "printers/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "support/eventually.h"
#include "support/fake_clocks.h"
#include "support/temp_dir.h"

namespace quarnel::printers {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quarnel::testing::Eventually;

// NewSerial itself refuses a bad name or setting, before any send. Whether the port exists is not
// part of that: COM8, which has no link in a later test, is accepted and fails only when it is
// used.
TEST(NewSerialTest, PortNamesAndSettings) {
  struct Case {
    std::string name;
    int baud;
    std::string parity, flow;
    std::string error;  // empty: accepted
  };
  const std::string kNotCOM = " is not a COM port; a serial printer is named COM1 to COM256";
  // The numbers 1 and 256 pass while 0 and 257 fail. A leading zero, a sign or a space fails too,
  // although a lenient number parser would read each of them as 3. The error quotes the name with
  // its backslashes doubled.
  const Case cases[] = {
      {"COM1", 0, "", "", ""},
      {"com3", 9600, "none", "none", ""},
      {"COM256", 115200, "odd", "xonxoff", ""},
      {"COM0", 0, "", "", "\"COM0\"" + kNotCOM},
      {"COM257", 0, "", "", "\"COM257\"" + kNotCOM},
      {"COM03", 0, "", "", "\"COM03\"" + kNotCOM},
      {"COM+3", 0, "", "", "\"COM+3\"" + kNotCOM},
      {"COM 3", 0, "", "", "\"COM 3\"" + kNotCOM},
      {"\\\\.\\COM3", 0, "", "", "\"\\\\\\\\.\\\\COM3\"" + kNotCOM},
      {"/dev/ttyS0", 0, "", "", "\"/dev/ttyS0\"" + kNotCOM},
      {"COM", 0, "", "", "\"COM\"" + kNotCOM},
      {"COM3", 9600, "mark", "none", "\"mark\" is not a parity (none, even or odd)"},
      {"COM3", 1000, "", "", "1000 is not a baud rate this bridge can set"},
  };
  for (const Case& c : cases) {
    auto s = NewSerial(c.name, {c.baud, c.parity, c.flow});
    // An accepted case yields an empty text, so one comparison covers both outcomes.
    EXPECT_EQ(s.Ok() ? "" : s.Err().Text(), c.error) << c.name;
  }
  // Device keeps the caller's spelling, lower case included.
  auto s = NewSerial("com3", {});
  ASSERT_TRUE(s.Ok());
  EXPECT_EQ((*s)->Device(), "com3");
  EXPECT_EQ((*s)->SendTimeout(), 180s);
}

// A pair of pseudo-terminals joined by socat: the bridge's end is linked as COM<n> in a serial
// folder of the test's own; the far end is opened by a small responder that records the bytes
// and answers DLE EOT n as scripted.
class SerialLineTest : public ::testing::Test {
 protected:
  // openPort reads the variable at each open, so it has to point at this test's folder before a
  // test body sends anything.
  void SetUp() override {
    ::setenv("QUARNEL_SERIAL_DIR", dir_.c_str(), 1);
    std::string near = "pty,raw,echo=0,link=" + (dir_ / "COM7").string();
    std::string far = "pty,raw,echo=0,link=" + (dir_ / "far").string();
    const char* argv[] = {"socat", near.c_str(), far.c_str(), nullptr};
    // socat is looked up on the PATH. If the spawn fails, SetUp ends here with far_ still -1 and
    // no responder running, and TearDown copes with both.
    ASSERT_EQ(::posix_spawnp(&socat_, "socat", nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    // socat makes its links some time after it starts, so an immediate open could miss them. If
    // they do not appear in 5 s, the open below fails and reports it.
    Eventually([&] { return fs::exists(dir_ / "COM7") && fs::exists(dir_ / "far"); }, 5s);
    far_ = ::open((dir_ / "far").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(far_, 0) << "socat did not make its pseudo-terminals";
    // The far end is made raw as well, so control bytes such as 0x13 arrive as data and nothing is
    // echoed or translated.
    termios tio{};
    ::tcgetattr(far_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(far_, TCSANOW, &tio);
    // Started last, because the thread uses far_ without a lock: the descriptor must be open
    // already and must not change while the thread runs.
    responder_ = std::jthread([this](std::stop_token stop) { respond(stop); });
  }

  void TearDown() override {
    // Assigning an empty jthread asks the old one to stop and joins it. This comes before the
    // close, so that the responder does not poll a descriptor that is closed or already reused.
    responder_ = {};
    if (far_ >= 0) ::close(far_);
    if (socat_ > 0) {
      ::kill(socat_, SIGTERM);
      ::waitpid(socat_, nullptr, 0);
    }
  }

  void respond(std::stop_token stop) {
    // How much of a question has been seen: 1 after 0x10, 2 after 0x10 0x04. It outlives each
    // read, so a question split over two reads is still recognised.
    int matched = 0;
    while (!stop.stop_requested()) {
      pollfd p{far_, POLLIN, 0};
      // The 20 ms limit bounds how long TearDown waits for the thread to notice its stop request.
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[512];
      ssize_t n = ::read(far_, buf, sizeof(buf));
      if (n <= 0) continue;
      Bytes replies;
      {
        base::MutexLock lock(mu_);
        got_.insert(got_.end(), buf, buf + n);
        got_more_.notify_all();
        for (ssize_t i = 0; i < n; ++i) {
          // After both lead bytes this byte is the question number, whatever its value, and
          // matching starts afresh. A number without a script gets no reply, which is how a silent
          // printer is played.
          if (matched == 2) {
            auto it = answers_.find(buf[i]);
            if (it != answers_.end())
              replies.insert(replies.end(), it->second.begin(), it->second.end());
            matched = 0;
          } else {
            // A repeated 0x10 keeps the match at 1, so 0x10 0x10 0x04 goes 1, 1, 2 and still
            // counts. Any other byte out of place resets it to 0.
            matched = buf[i] == 0x10 ? 1 : (matched == 1 && buf[i] == 0x04) ? 2 : 0;
          }
        }
      }
      // Written after the lock is released, so a write that blocks does not hold up answer or got.
      if (!replies.empty()) [[maybe_unused]]
        ssize_t w = ::write(far_, replies.data(), replies.size());
    }
  }

  void answer(std::uint8_t n, Bytes reply) {
    base::MutexLock lock(mu_);
    // Replaces an earlier script for n. An empty reply adds nothing to write, so the printer falls
    // silent on that question again.
    answers_[n] = std::move(reply);
  }
  // What the far end got, once it is at least `at_least` bytes or 2 s have passed.
  Bytes got(std::size_t at_least) {
    base::MutexLock lock(mu_);
    // The wait releases the lock, which the responder needs to append. On a timeout the bytes so
    // far are returned and the caller's comparison shows them. Nothing clears got_, so counts run
    // from the first byte of the test.
    got_more_.wait_for(lock, 2s, [&]() REQUIRES(mu_) { return got_.size() >= at_least; });
    return got_;
  }
  std::shared_ptr<Serial> serial(std::string flow = "none", bool no_status_query = false) {
    // The name is lower case while the link is COM7, so these tests also depend on the transport
    // opening the port by its upper-case name.
    auto s = NewSerial("com7", {9600, "none", flow},
                       {.answer_timeout = 300ms, .no_status_query = no_status_query});
    EXPECT_TRUE(s.Ok());
    return *s;
  }

  // Must stay ahead of dir_, which is bound to its path during construction.
  const quarnel::testing::TempDir folder_{"serial-test"};
  const fs::path& dir_ = folder_.Path();
  pid_t socat_ = 0;
  int far_ = -1;
  std::jthread responder_;
  base::Mutex mu_;
  std::condition_variable_any got_more_;
  Bytes got_ GUARDED_BY(mu_);
  std::map<std::uint8_t, Bytes> answers_ GUARDED_BY(mu_);
};

TEST_F(SerialLineTest, SendsTheJob) {
  Bytes job(3000);
  // Because 7 and 256 share no factor, the pattern runs through all 256 byte values before it
  // repeats, XON, XOFF and line ends included. 0x10 is followed by 0x17, so the data does not form
  // a question by chance.
  for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<std::uint8_t>(i * 7);
  SendResult r = serial()->Send(base::Context::Background(), job);
  ASSERT_TRUE(r.err.Ok()) << r.err.Text();
  EXPECT_EQ(r.written, job.size());
  EXPECT_EQ(got(job.size()), job);
}

TEST_F(SerialLineTest, StatusReadsTheAnswersAndSkipsStrayBytes) {
  answer(2, {0x13, 0x92, 0x16});  // two bytes that are no answer, then cover open
  // 0x1E is 0x12, the answer with nothing to report, plus bits 2 and 3, and reads as paper low.
  // 0x16 above is 0x12 plus bit 2. The stray 0x13 and 0x92 differ from 0x12 in bit 0 and bit 7,
  // which are clear in a real answer.
  answer(4, {0x1E});
  auto st = serial()->Status(base::Context::Background());
  ASSERT_TRUE(st.Ok()) << st.Err().Text();
  EXPECT_EQ(*st, (Status{kPaperLow, kCoverOpen}));
  EXPECT_EQ(got(6), (Bytes{0x10, 0x04, 2, 0x10, 0x04, 4}));
}

// With no handshake line to consult, silence is no error: the check succeeds with both states
// unknown. StatusWithALowLine shows the opposite case.
TEST_F(SerialLineTest, SilentPrinterOnAPlainLineIsReachable) {
  auto start = base::SteadyClock::now();
  auto st = serial()->Status(base::Context::Background());
  ASSERT_TRUE(st.Ok()) << st.Err().Text();
  EXPECT_EQ(*st, (Status{kUnknown, kUnknown}));
  // The full answer timeout of 300 ms must pass before silence is accepted.
  EXPECT_GE(base::SteadyClock::now() - start, 300ms);
  EXPECT_EQ(got(3), (Bytes{0x10, 0x04, 2}));  // question 4 is not asked
}

TEST_F(SerialLineTest, StatusDoesNotApplyTheFlowControl) {
  // An XON/XOFF printer that has sent XOFF still gets the questions of a status check.
  ASSERT_EQ(::write(far_, "\x13", 1), 1);
  // Had the questions been held back, no answers would come and both states would be unknown
  // instead.
  answer(2, {0x12});
  answer(4, {0x12});
  auto st = serial("xonxoff")->Status(base::Context::Background());
  ASSERT_TRUE(st.Ok()) << st.Err().Text();
  EXPECT_EQ(*st, (Status{kPaperOK, kCoverClosed}));
}

TEST_F(SerialLineTest, XonXoffPrinterIsAskedWhetherItIsOnline) {
  answer(1, {0x1A});  // bit 3: off-line
  auto s = serial("xonxoff");
  // An XON/XOFF line has no modem line to watch, so question 1 goes ahead of the data. An off-line
  // answer ends the send with the data untouched.
  SendResult r = s->Send(base::Context::Background(), {'a', 'b'});
  EXPECT_EQ(r.written, 0u);
  EXPECT_EQ(r.err.Text(),
            "serial printer com7 says it is offline (out of paper, open, or switched to "
            "offline): nothing was sent");
  EXPECT_EQ(got(3), (Bytes{0x10, 0x04, 1}));

  answer(1, {});  // no answer within the online time: the job goes
  r = s->Send(base::Context::Background(), {'a', 'b'});
  ASSERT_TRUE(r.err.Ok()) << r.err.Text();
  // The record still holds the first send's question: 3 bytes from then, 3 for the new question
  // and 2 of data make 8.
  EXPECT_EQ(got(8), (Bytes{0x10, 0x04, 1, 0x10, 0x04, 1, 'a', 'b'}));

  // The script still says off-line, so a question asked by mistake would make this send fail.
  answer(1, {0x1A});  // with the questions off it is not asked
  r = serial("xonxoff", true)->Send(base::Context::Background(), {'c'});
  ASSERT_TRUE(r.err.Ok()) << r.err.Text();
  // Eight bytes were there before, so the ninth must be the data byte itself.
  EXPECT_EQ(got(9).back(), 'c');
}

TEST_F(SerialLineTest, PortsThatCannotBeUsed) {
  // Another program holding the port.
  int other = ::open((dir_ / "COM7").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  // A flock belongs to one opening of the file, not to the process, so this second descriptor
  // conflicts with the transport's own just as another program's would.
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  SendResult r = serial()->Send(base::Context::Background(), {'x'});
  EXPECT_EQ(r.written, 0u);
  EXPECT_NE(r.err.Text().find("serial port com7 could not be opened: another program has the "
                              "port open: "),
            std::string::npos)
      << r.err.Text();
  ::close(other);

  // No link for the port, and a link to something that is not a device.
  auto missing = NewSerial("COM8", {});
  auto st = (*missing)->Status(base::Context::Background());
  ASSERT_FALSE(st.Ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The system's own error text after it is left uncompared.
  EXPECT_EQ(st.Err().Text().rfind("serial port COM8 could not be opened: this PC has no such "
                                  "port (no link COM8 in " +
                                      dir_.string() + "): stat ",
                                  0),
            0u)
      << st.Err().Text();
  std::FILE* f = std::fopen((dir_ / "plain").c_str(), "w");
  std::fclose(f);
  // stat follows the link to a plain file, so the port is refused before it is opened.
  fs::create_symlink(dir_ / "plain", dir_ / "COM9");
  st = (*NewSerial("COM9", {}))->Status(base::Context::Background());
  ASSERT_FALSE(st.Ok());
  EXPECT_NE(st.Err().Text().find("could not be opened: it does not behave as a serial port: "),
            std::string::npos)
      << st.Err().Text();
}

// A port whose modem lines, intake and output queue a test sets.
struct FakeLine {
  std::mutex mu;  // guards everything below
  PortReady ready;
  // Counted against everything in written, across all ports opened on this line, not for each
  // write.
  std::size_t take_limit = SIZE_MAX;  // bytes it takes in all before it takes no more
  std::size_t unsent = 0;             // what Unsent reports
  // While set, each call of Unsent takes one byte off the queue; cleared, the queue stays stuck at
  // its depth.
  bool unsent_shrinks = true;
  Bytes written;
  std::deque<std::uint8_t> replies;
  std::map<std::uint8_t, Bytes> answers;
  int discards = 0;
  // Atomic because the opener loops on it without taking mu, which lets a test release a hanging
  // open at any moment.
  std::atomic<bool> hang{false};  // the opener does not return while set
  std::atomic<int> opened{0};
  // Runs on the calling thread with mu held, so it must not lock mu or call the port: the mutex is
  // not recursive and that would deadlock.
  std::function<void()> stalled;  // called on each look that finds no progress
};

// A port keeps nothing but a pointer to the shared line, so the line's record outlasts the port
// and a later open meets the same printer state.
class FakePort : public SerialPort {
 public:
  explicit FakePort(std::shared_ptr<FakeLine> line) : line_(std::move(line)) {}
  void Close() override {}
  void Discard() override {
    std::lock_guard lock(line_->mu);
    ++line_->discards;
  }
  PortIO Read(std::uint8_t* buf, std::size_t) override {
    {
      std::lock_guard lock(line_->mu);
      if (!line_->replies.empty()) {
        // One byte for each call, whatever room the caller has, so a longer answer has to be
        // collected over several reads.
        buf[0] = line_->replies.front();
        line_->replies.pop_front();
        return {1, {}};
      }
    }
    // Sleeps with the lock released, standing in for the real port's wait, so that a reading loop
    // does not spin.
    std::this_thread::sleep_for(5ms);
    return {};
  }
  PortReady Ready() override {
    std::lock_guard lock(line_->mu);
    // Only a line that is watched and low counts as a look without progress.
    if (line_->ready.watched && !line_->ready.high) stall();
    return line_->ready;
  }
  std::size_t Unsent() override {
    std::lock_guard lock(line_->mu);
    // Reports the depth before the decrement: from 30, successive calls give 30, 29 and so on down
    // to 1, then 0.
    std::size_t n = line_->unsent;
    if (line_->unsent_shrinks && line_->unsent > 0) --line_->unsent;
    if (!line_->unsent_shrinks && n > 0) stall();
    return n;
  }
  PortIO Write(const std::uint8_t* data, std::size_t size) override {
    std::lock_guard lock(line_->mu);
    // The inner minimum keeps the unsigned subtraction from wrapping once the limit is reached.
    // With a limit of 1000 and 600 bytes written, a write of 600 takes 400 and the next one takes
    // none.
    std::size_t room = line_->take_limit - std::min(line_->take_limit, line_->written.size());
    std::size_t n = std::min(size, room);
    line_->written.insert(line_->written.end(), data, data + n);
    // Only a write of exactly three bytes can be a question. Unlike the responder above, the fake
    // does not recognise one that is split over writes or joined to data.
    if (n == 3 && data[0] == 0x10 && data[1] == 0x04) {
      auto it = line_->answers.find(data[2]);
      if (it != line_->answers.end()) {
        line_->replies.insert(line_->replies.end(), it->second.begin(), it->second.end());
      }
    }
    if (n == 0) {
      stall();
      std::this_thread::sleep_for(5ms);
    }
    return {n, {}};
  }

 private:
  void stall() {
    // Most tests set no hook, and calling an empty std::function throws.
    if (line_->stalled) line_->stalled();
  }
  std::shared_ptr<FakeLine> line_;
};

class SerialFakeTest : public ::testing::Test {
 protected:
  // Short limits, and the port opened on the fake line.
  SerialOptions options() const {
    SerialOptions o;
    o.open_timeout = 200ms;
    o.stall_timeout = 300ms;
    o.answer_timeout = 100ms;
    // The lambda holds its own reference to the line, so an open that still hangs after the
    // transport gave up keeps the state it polls alive.
    o.open = [line = line_](const std::string&, const SerialSettings&, bool) {
      while (line->hang) std::this_thread::sleep_for(5ms);
      // Counted after the loop, so a nonzero count means that an open has got past the hang.
      ++line->opened;
      return base::Result<std::unique_ptr<SerialPort>>(std::make_unique<FakePort>(line));
    };
    return o;
  }
  std::shared_ptr<Serial> serial(std::string name, std::string flow,
                                 std::optional<SerialOptions> given = std::nullopt) {
    auto s = NewSerial(name, {9600, "none", flow}, given.value_or(options()));
    EXPECT_TRUE(s.Ok());
    return *s;
  }
  std::shared_ptr<FakeLine> line_ = std::make_shared<FakeLine>();
};

TEST_F(SerialFakeTest, HandshakeLineLowSendsNothing) {
  struct Case {
    std::string flow;
    bool waits;
    std::string line;
  };
  // The fake opener ignores the settings, so the line named in the error comes from the transport.
  // Its mapping, DSR for dsrdtr and CTS for rtscts, must match the lines openPort watches.
  const Case cases[] = {{"dsrdtr", true, "DSR"},
                        {"rtscts", true, "CTS"},
                        {"none", false, ""},
                        {"xonxoff", false, ""}};
  for (const Case& c : cases) {
    line_->ready = {false, c.waits};  // a line is watched only for the two handshakes
    // With the questions off, the xonxoff case goes straight to its data instead of first waiting
    // for an online answer.
    SerialOptions quiet = options();
    quiet.no_status_query = true;
    auto s = serial("COM20", c.flow, quiet);
    SendResult r = s->Send(base::Context::Background(), {'x'});
    if (!c.waits) {
      EXPECT_TRUE(r.err.Ok()) << c.flow << ": " << r.err.Text();
      continue;
    }
    EXPECT_EQ(r.written, 0u);
    EXPECT_EQ(r.err.Text(), "serial printer COM20 is not ready: its " + c.line +
                                " line stayed low for 300ms. It is switched off, unplugged, out "
                                "of paper or open; if its cable has no handshake wires, its flow "
                                "control must be none");
  }
}

TEST_F(SerialFakeTest, PrinterThatStopsTakingBytes) {
  line_->take_limit = 1000;
  SendResult r = serial("COM21", "none")->Send(base::Context::Background(), Bytes(4000, 'x'));
  EXPECT_EQ(r.written, 1000u);
  // The error keeps its identity under the added text, so callers can test for it without parsing
  // the message.
  EXPECT_TRUE(base::Is(r.err.Err(), ErrStoppedTaking));
  EXPECT_EQ(r.err.Text(),
            "serial printer COM21: write stopped after 1000 of 4000 bytes: the printer stopped "
            "taking bytes for 300ms");
  EXPECT_EQ(Classify(r), Result::kPartlySent);
  EXPECT_EQ(line_->discards, 1);
}

TEST_F(SerialFakeTest, OutputQueueThatDoesNotDrain) {
  // The port takes all 600 bytes, yet the job fails: bytes handed to the driver do not count as
  // delivered while its queue stands still.
  line_->unsent = 100;
  line_->unsent_shrinks = false;
  SendResult r = serial("COM22", "none")->Send(base::Context::Background(), Bytes(600, 'x'));
  EXPECT_EQ(r.written, 600u);
  EXPECT_EQ(r.err.Text(),
            "serial printer COM22: write stopped after 600 of 600 bytes: the printer stopped "
            "taking bytes for 300ms with 100 bytes still in the PC");
  // A queue that drains slowly but steadily is waited for.
  line_->unsent = 30;
  // Each look finds one byte less, from 30 down to none, so no look goes without progress.
  line_->unsent_shrinks = true;
  r = serial("COM22", "none")->Send(base::Context::Background(), Bytes(600, 'x'));
  EXPECT_TRUE(r.err.Ok()) << r.err.Text();
}

// A stall is measured on the steady clock: a step of the wall clock by an hour while the printer
// takes nothing neither ends the job at once nor makes it wait an hour longer. Each look at a
// stalled port takes a second on the test's clocks; the first steps the wall clock too.
TEST_F(SerialFakeTest, AStepOfTheWallClockChangesNoStall) {
  struct Case {
    std::string name, flow;
    std::function<void(FakeLine&)> arrange;
    std::size_t size;
    std::string error;
  };
  const Case cases[] = {
      {"taking no bytes", "none", [](FakeLine& l) { l.take_limit = 1000; }, 4000,
       "serial printer COM26: write stopped after 1000 of 4000 bytes: the printer stopped taking "
       "bytes for 10s"},
      {"an output queue that does not drain", "none",
       [](FakeLine& l) {
         l.unsent = 100;
         l.unsent_shrinks = false;
       },
       600,
       "serial printer COM26: write stopped after 600 of 600 bytes: the printer stopped taking "
       "bytes for 10s with 100 bytes still in the PC"},
      {"a handshake line that stays low", "rtscts",
       [](FakeLine& l) {
         l.ready = {false, true};
       },
       10,
       "serial printer COM26 is not ready: its CTS line stayed low for 10s. It is switched off, "
       "unplugged, out of paper or open; if its cable has no handshake wires, its flow control "
       "must be none"},
  };
  for (const base::Duration step : {base::Duration(1h), base::Duration(-1h)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (step > 0s ? ", wall clock forward" : ", wall clock back"));
      // A fresh line for each case, as bytes taken and queue depth would carry over. It has to be
      // in place before options() is called, which captures the pointer.
      line_ = std::make_shared<FakeLine>();
      c.arrange(*line_);
      quarnel::testing::FakeClocks clocks;
      int looks = 0;
      line_->stalled = [&] {
        // The wall clock steps once, while the wait is under way; the later looks only advance
        // time.
        if (++looks == 1) clocks.StepWall(step);
        clocks.Advance(1s);
      };
      SerialOptions o = options();
      o.stall_timeout = 10s;
      // The stall is timed on the test's clock while the fake port's sleeps are real and short, so
      // a limit of 10 s passes almost at once.
      o.steady = clocks.SteadyFn();
      SendResult r = serial("COM26", c.flow, o)->Send(base::Context::Background(), Bytes(c.size));
      EXPECT_EQ(r.err.Text(), c.error);
      // Ten looks of one second each use up the 10 s limit. If the wall clock counted, a step
      // forward would end the wait early and a step back would stretch it beyond ten looks.
      EXPECT_EQ(looks, 10);
    }
  }
}

TEST_F(SerialFakeTest, CancellationStopsAJob) {
  line_->take_limit = 10;
  base::Context ctx = base::Context::Background().WithCancel();
  // Declared after ctx, which it captures by reference, so it is joined before ctx is destroyed.
  std::jthread canceller([&] {
    // Once the printer has taken all it takes, the job waits for room.
    Eventually([&] {
      std::lock_guard lock(line_->mu);
      return line_->written.size() >= 10;
    });
    ctx.Cancel();
  });
  SerialOptions patient = options();
  // Far longer than the test needs, so that the cancellation ends the job and not the stall limit.
  patient.stall_timeout = 10s;
  auto s = serial("COM23", "none", patient);
  SendResult r = s->Send(ctx, Bytes(100, 'x'));
  EXPECT_EQ(r.written, 10u);
  EXPECT_TRUE(base::Is(r.err.Err(), base::ErrCanceled)) << r.err.Text();
}

TEST_F(SerialFakeTest, OpenThatHangsKeepsThePortBusy) {
  line_->hang = true;
  auto upper = serial("COM24", "none");
  auto lower = serial("com24", "none");  // the same port: one busy token
  // The send gives up after the open timeout of 200 ms, but the open itself still hangs and keeps
  // the port's busy token.
  SendResult r = upper->Send(base::Context::Background(), {'x'});
  EXPECT_EQ(r.written, 0u);
  EXPECT_EQ(r.err.Text(),
            "serial port COM24 could not be opened: no answer from the system in 200ms");
  // The other object waits its own 200 ms for the token, then reports the port by its own
  // spelling.
  auto st = lower->Status(base::Context::Background());
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.Err().Text(),
            "serial port com24 is still in use by this bridge after 200ms: an earlier attempt to "
            "open it has not returned");
  // A cancelled caller gets the cancellation as the reason, not the time limit.
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  st = lower->Status(cancelled);
  EXPECT_EQ(st.Err().Text(), "serial port com24 is still in use by this bridge: context canceled");
  line_->hang = false;  // the hanging open returns, closes its port and gives the token back
  // The count rises before the opener returns, so the token may come back slightly later; the send
  // below can wait for it.
  ASSERT_TRUE(Eventually([&] { return line_->opened >= 1; }));
  r = lower->Send(base::Context::Background(), {'y'});
  EXPECT_TRUE(r.err.Ok()) << r.err.Text();
}

TEST_F(SerialFakeTest, StatusWithALowLine) {
  line_->ready = {false, true};
  auto s = serial("COM25", "rtscts");
  // On a watched line silence alone is not enough to fail: silence together with a low line is
  // what makes the printer unreachable.
  auto st = s->Status(base::Context::Background());
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.Err().Text(),
            "serial printer COM25 does not answer and its CTS line is low: it is switched off, "
            "unplugged or stopped");
  line_->answers[2] = {0x12};
  line_->answers[4] = {0x12};
  st = s->Status(base::Context::Background());  // a printer that answers is reachable
  ASSERT_TRUE(st.Ok()) << st.Err().Text();
  EXPECT_EQ(*st, (Status{kPaperOK, kCoverClosed}));
  // The answers stay scripted but are not asked for, so the line alone decides: low is an error,
  // high gives unknown states.
  SerialOptions quiet = options();
  quiet.no_status_query = true;
  s = serial("COM25", "rtscts", quiet);
  st = s->Status(base::Context::Background());
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.Err().Text(),
            "serial printer COM25 is not asked how it is, and its CTS line is low: it is switched "
            "off, unplugged or stopped");
  line_->ready = {true, true};
  st = s->Status(base::Context::Background());
  ASSERT_TRUE(st.Ok());
  EXPECT_EQ(*st, (Status{kUnknown, kUnknown}));
}

}  // namespace
}  // namespace quarnel::printers
