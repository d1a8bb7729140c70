// The serial transport: the COM port name checked, the port opened on a task of its own under the
// process-wide busy token, a job written and drained, and the ESC/POS status asked.
#include "printers/serial.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <optional>

#include "base/abandonable.h"
#include "base/duration.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "printers/internal/escpos.h"

namespace quarnel::printers {

// Attached in write() to a stall in either phase, writing or draining, under a text that adds the
// time waited.
const base::Error ErrStoppedTaking("the printer stopped taking bytes");

namespace {

// Returned by ask() when the three question bytes were not all taken before the deadline or the
// cancellation. A question that was taken but got no answer is no error.
const base::Error kQuestionNotTaken("it did not take a status question");

// Caps one Write call, so that cancellation and errors are looked at between pieces. If each call
// takes all it is offered, a job of 1300 bytes goes out as 512, 512 and 276.
constexpr std::size_t kSerialPiece = 512;
constexpr auto kReadyPoll = std::chrono::milliseconds(50);
constexpr auto kDrainPoll = std::chrono::milliseconds(20);

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: toupper is undefined for a negative char, which a byte
  // above 0x7F can be.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Whether the upper-cased name is exactly "COM" and the decimal form of 1 to 256.
bool checkSerial(const std::string& name) {
  // A leading zero is refused, so "COM01" cannot become a second key, with a second token, beside
  // "COM1". The length limit leaves at most three digits, so n below stays under 1000 and cannot
  // overflow.
  if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "COM") != 0 || name[3] == '0') {
    return false;
  }
  int n = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    // For "COM256" n runs 2, 25, 256 and passes; "COM257" ends at 257 and is refused.
    n = n * 10 + (name[i] - '0');
  }
  return n >= 1 && n <= 256;
}

// One question and its answer; `err` when the question could not be put or read.
struct Asked {
  // Both fields empty means that the question went out and no valid answer came back. Callers
  // treat that as silence, not as a failure.
  std::optional<std::uint8_t> answer;
  std::optional<base::Error> err;
};

// One deadline covers both putting the question and waiting for the answer. It is checked only
// between the port's calls, so a single Write or Read that blocks can run past it. Cancellation
// while reading ends like silence, with both fields empty.
Asked ask(const base::Context& ctx, SerialPort& port, std::uint8_t n, base::Duration limit,
          const base::SteadyNowFn& steady) {
  const base::SteadyTime deadline = steady() + limit;
  const std::uint8_t question[3] = {kDLE, kEOT, n};
  for (std::size_t sent = 0; sent < sizeof(question);) {
    if (ctx.Done() || steady() >= deadline) return {std::nullopt, kQuestionNotTaken};
    PortIO io = port.Write(question + sent, sizeof(question) - sent);
    if (!io.err.Ok()) return {std::nullopt, io.err.Err()};
    // The port may take fewer than the bytes offered; the loop then goes on with the rest of the
    // question.
    sent += io.count;
  }
  while (!ctx.Done() && steady() < deadline) {
    std::uint8_t b = 0;
    PortIO io = port.Read(&b, 1);
    if (!io.err.Ok()) return {std::nullopt, io.err.Err()};
    // A byte that is not a valid answer is dropped and reading goes on until the deadline, so
    // stray input is not taken for a status.
    if (io.count == 1 && validAnswer(b)) return {b, std::nullopt};
  }
  return {};
}

}  // namespace

// A slot that holds at most one mark: the right to open one port.
class BusyToken {
 public:
  enum class Took { kTaken, kTimedOut, kCancelled };

  // Waits until the mark is free, the time is up or the context ends. When the wait fails and the
  // context is done, cancellation is reported even if the time has run out too.
  Took Take(const base::Context& ctx, base::SteadyTime until) {
    base::MutexLock lock(mu_);
    if (ctx.WaitUntil(lock, cv_, until, [&]() REQUIRES(mu_) { return !held_; })) {
      held_ = true;
      return Took::kTaken;
    }
    return ctx.Done() ? Took::kCancelled : Took::kTimedOut;
  }

  // The mark belongs to no thread: the task of an abandoned open may give back what its caller
  // took. Call it once for each successful Take, since a second call would free a mark that
  // someone else holds by then.
  void Give() {
    {
      base::MutexLock lock(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  base::Mutex mu_;
  std::condition_variable_any cv_;
  bool held_ GUARDED_BY(mu_) = false;
};

namespace {

// The process-wide table of busy tokens, by upper-case port name; a token lives as long as the
// process.
class BusyTokens {
 public:
  // Lookup and creation happen under one lock, so two callers with the same name get the same
  // token. The name must already be in upper case.
  std::shared_ptr<BusyToken> Of(const std::string& name) {
    base::MutexLock lock(mu_);
    auto& token = tokens_[name];
    if (!token) token = std::make_shared<BusyToken>();
    return token;
  }

 private:
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<BusyToken>> tokens_ GUARDED_BY(mu_);
};

std::shared_ptr<BusyToken> tokenOf(const std::string& name) {
  static auto* tokens = new BusyTokens();  // never destroyed
  return tokens->Of(name);
}

}  // namespace

// An open port with its token; closing it gives the token back.
class Serial::HeldPort {
 public:
  // Expects a token that is already taken and a port that is open; from here on, the destructor
  // releases both.
  HeldPort(std::shared_ptr<BusyToken> token, std::unique_ptr<SerialPort> port)
      : token_(std::move(token)), port_(std::move(port)) {}
  ~HeldPort() {
    // The port is closed before the token is given back; the other way round, the next holder
    // could try to open a port that is still open.
    port_->Close();
    token_->Give();
  }
  SerialPort& port() { return *port_; }

 private:
  std::shared_ptr<BusyToken> token_;
  std::unique_ptr<SerialPort> port_;
};

Serial::Serial(std::string device, SerialSettings settings, std::shared_ptr<BusyToken> busy,
               SerialOptions options)
    : device_(std::move(device)),
      settings_(std::move(settings)),
      busy_(std::move(busy)),
      options_(std::move(options)) {}

base::Result<std::shared_ptr<Serial>> NewSerial(std::string_view name, const SerialSettings& given,
                                                SerialOptions options) {
  const SerialSettings settings = given.WithDefaults();
  QUARNEL_RETURN_IF_ERROR(settings.Check());
  std::string key = upper(name);
  if (!checkSerial(key)) {
    return base::Error(fmt::format("{} is not a COM port; a serial printer is named COM1 to COM256",
                                   base::Quote(name)));
  }
  // The name is kept as given, for messages, while the token is found by the upper-case key:
  // "com3" and "COM3" share one token.
  return std::make_shared<Serial>(std::string(name), settings, tokenOf(key), std::move(options));
}

// Takes the token, then opens the port. Each wait has its own open_timeout, so with the default of
// 8 s a call can last about 16 s unless the context ends sooner. Once taken, the token is given
// back exactly once: by HeldPort, by the failed-open branch or by the abandoned task.
base::Result<std::unique_ptr<Serial::HeldPort>> Serial::connect(const base::Context& ctx,
                                                                bool apply_flow) const {
  // Blocking waits, which end on the system's steady clock rather than the one in the options.
  switch (busy_->Take(ctx, base::SteadyClock::now() + options_.open_timeout)) {
    case BusyToken::Took::kTaken:
      break;
    case BusyToken::Took::kTimedOut:
      return base::Error(fmt::format(
          "serial port {} is still in use by this bridge after {}: an earlier attempt to open it "
          "has not returned",
          device_, base::DurationText(options_.open_timeout)));
    case BusyToken::Took::kCancelled:
      return base::Wrap(ctx.Cause(),
                        fmt::format("serial port {} is still in use by this bridge", device_));
  }
  // The system's open runs on a task of its own, so that a call that hangs in the driver does
  // not hold the caller; abandoned, it closes what it opened and gives the token back itself.
  using Opened = base::Result<std::unique_ptr<SerialPort>>;
  std::optional<Opened> opened = base::RunAbandonable<Opened>(
      ctx, base::SteadyClock::now() + options_.open_timeout,
      [open = options_.open, name = upper(device_), settings = settings_, apply_flow] {
        return open(name, settings, apply_flow);
      },
      [token = busy_](Opened&& late) {
        if (late.Ok()) late.Value()->Close();
        token->Give();
      });
  // The token is not given back here. The abandoned task still holds the port's turn and gives it
  // back when the system's open returns; until then, further attempts time out in Take.
  if (!opened) {
    base::Error cause = ctx.Done()
                            ? ctx.Cause()
                            : base::Error(fmt::format("no answer from the system in {}",
                                                      base::DurationText(options_.open_timeout)));
    return base::Wrap(cause, fmt::format("serial port {} could not be opened", device_));
  }
  if (!opened->Ok()) {
    // The open came back with an error, so there is no HeldPort to give the token back.
    busy_->Give();
    return base::Wrap(opened->Err(), fmt::format("serial port {} could not be opened", device_));
  }
  return std::make_unique<HeldPort>(busy_, std::move(*opened).Value());
}

// A line that is not watched counts as ready. The line is looked at before the time, so one that
// rises at the last moment still passes.
base::Status Serial::awaitReady(const base::Context& ctx, SerialPort& port) const {
  const base::SteadyTime start = options_.steady();
  for (;;) {
    PortReady ready = port.Ready();
    if (!ready.watched || ready.high) return base::OkStatus();
    if (options_.steady() - start >= options_.stall_timeout) {
      return base::Error(fmt::format(
          "serial printer {} is not ready: its {} line stayed low for {}. It is switched off, "
          "unplugged, out of paper or open; if its cable has no handshake wires, its flow "
          "control must be none",
          device_, settings_.HandshakeLine(), base::DurationText(options_.stall_timeout)));
    }
    if (!ctx.SleepFor(kReadyPoll)) {
      return base::Wrap(ctx.Cause(), fmt::format("serial printer {} is not ready", device_));
    }
  }
}

base::Status Serial::awaitOnline(const base::Context& ctx, SerialPort& port) const {
  // The question is put only under XON/XOFF flow control and when status questions are allowed;
  // otherwise the job goes ahead unasked.
  if (settings_.flow != "xonxoff" || options_.no_status_query) return base::OkStatus();
  Asked asked = ask(ctx, port, kAskPrinter, options_.online_timeout, options_.steady);
  if (asked.err) {
    port.Discard();
    return base::Wrap(
        *asked.err,
        fmt::format("serial printer {} could not be asked whether it is online", device_));
  }
  // Only an answer with the offline bit set stops the job. Silence lets it go on, since a printer
  // may not answer status questions.
  if (asked.answer && (*asked.answer & kOfflineBit)) {
    return base::Error(fmt::format(
        "serial printer {} says it is offline (out of paper, open, or switched to offline): "
        "nothing was sent",
        device_));
  }
  return base::OkStatus();
}

// The count returned is of bytes the port took, not of bytes printed. Once all are taken, a
// failure while draining still reports the full size.
SendResult Serial::write(const base::Context& ctx, SerialPort& port, const Bytes& bytes) const {
  base::SteadyTime progress = options_.steady();
  std::size_t count = 0;
  while (count < bytes.size()) {
    if (ctx.Done()) return {count, ctx.Err()};
    PortIO io = port.Write(bytes.data() + count, std::min(kSerialPiece, bytes.size() - count));
    // Counted before the error is looked at, so bytes taken by a call that also failed are not
    // lost from the report.
    count += io.count;
    if (!io.err.Ok()) return {count, io.err};
    if (io.count > 0) {
      progress = options_.steady();
    } else if (options_.steady() - progress >= options_.stall_timeout) {
      return {count, base::WrapText(ErrStoppedTaking,
                                    fmt::format("{} for {}", ErrStoppedTaking.Text(),
                                                base::DurationText(options_.stall_timeout)))};
    }
  }
  // The job is sent once the driver's output queue has drained; a stall is measured from the
  // last progress of writing or draining.
  for (std::size_t unsent = port.Unsent(); unsent > 0;) {
    if (!ctx.SleepFor(kDrainPoll)) {
      base::Error cause = ctx.Cause();
      return {bytes.size(), base::WrapText(cause, fmt::format("{} bytes had not left the PC: {}",
                                                              unsent, cause.Text()))};
    }
    std::size_t now_unsent = port.Unsent();
    // Only a falling count is progress. For readings of 600, 400, 400, the stall is measured from
    // the first 400.
    if (now_unsent < unsent) {
      progress = options_.steady();
    } else if (options_.steady() - progress >= options_.stall_timeout) {
      return {bytes.size(),
              base::WrapText(
                  ErrStoppedTaking,
                  fmt::format("{} for {} with {} bytes still in the PC", ErrStoppedTaking.Text(),
                              base::DurationText(options_.stall_timeout), now_unsent))};
    }
    unsent = now_unsent;
  }
  return {bytes.size(), base::OkStatus()};
}

// The job's time limit covers everything from waiting for the token to draining. A failure before
// write() reports 0 bytes, as nothing of the job itself has gone out. The port is closed and its
// token given back on every return after a successful connect.
SendResult Serial::Send(const SendContext& ctx, const Bytes& bytes) {
  base::Context job = ctx.WithTimeout(options_.job_timeout);
  auto opened = connect(job, true);
  if (!opened.Ok()) return {0, opened.Err()};
  std::unique_ptr<HeldPort> open = std::move(opened).Value();
  base::Status st = awaitReady(job, open->port());
  if (st.Ok()) st = awaitOnline(job, open->port());
  if (!st.Ok()) return {0, st};
  SendResult r = write(job, open->port(), bytes);
  if (!r.err.Ok()) {
    // Discard has to come before the return, where HeldPort closes the port.
    open->port().Discard();
    r.err =
        base::Wrap(r.err.Err(), fmt::format("serial printer {}: write stopped after {} of {} bytes",
                                            device_, r.written, bytes.size()));
  }
  return r;
}

base::Result<printers::Status> Serial::Status(const base::Context& ctx) {
  QUARNEL_ASSIGN_OR_RETURN(std::unique_ptr<HeldPort> open, connect(ctx, false));
  SerialPort& port = open->port();
  if (options_.no_status_query) {
    // With questions switched off, the handshake line is the only sign looked at; if it passes,
    // the status holds default values.
    QUARNEL_RETURN_IF_ERROR(lineUp(port, "is not asked how it is, and"));
    return printers::Status{};
  }
  std::optional<base::Error> failed;
  printers::Status st = realTimeStatus([&](std::uint8_t n) -> std::optional<std::uint8_t> {
    // After one failed question the rest are skipped, so a broken port is not tried again. Silence
    // does not set this, so each unanswered question may use its full answer_timeout.
    if (failed) return std::nullopt;
    Asked asked = ask(ctx, port, n, options_.answer_timeout, options_.steady);
    failed = asked.err;
    return asked.answer;
  });
  if (failed) {
    port.Discard();
    return base::Wrap(*failed, fmt::format("serial printer {} could not be asked", device_));
  }
  // Silence alone does not fail the check. A low watched line does; otherwise the unknown status
  // is returned as a success.
  if (st.paper == kUnknown && st.cover == kUnknown) {
    QUARNEL_RETURN_IF_ERROR(lineUp(port, "does not answer and"));
  }
  return st;
}

// Looks once and does not wait, unlike awaitReady(). `why` lands in mid-sentence, as in "serial
// printer COM3 does not answer and its ... line is low".
base::Status Serial::lineUp(SerialPort& port, std::string_view why) const {
  const PortReady ready = port.Ready();
  if (!ready.watched || ready.high) return base::OkStatus();
  return base::Error(fmt::format(
      "serial printer {} {} its {} line is low: it is switched off, unplugged or stopped", device_,
      why, settings_.HandshakeLine()));
}

}  // namespace quarnel::printers
