// The interfaces every printer transport implements, and the values a print queue hands to a
// send through its context (the job's name and the queue's stop signal).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "printers/health.h"

namespace quarnel::printers {

using base::Bytes;

// A send's cancellation signal together with the values a queue attaches for the transport.
// A plain `base::Context` converts to one that carries no values.
class SendContext : public base::Context {
 public:
  SendContext(base::Context ctx) : base::Context(std::move(ctx)) {}  // NOLINT: implicit

 private:
  friend SendContext WithJobName(SendContext ctx, std::string name);
  friend const std::string& JobName(const SendContext& ctx);
  friend SendContext WithStopping(SendContext ctx, base::Context stopping);
  friend const std::optional<base::Context>& Stopping(const SendContext& ctx);

  std::string job_name_;
  std::optional<base::Context> stopping_;
};

// The context with the job's name attached; `JobName` reads it back ("" when none was set).
SendContext WithJobName(SendContext ctx, std::string name);
const std::string& JobName(const SendContext& ctx);

// The context with the queue's stop signal attached (it fires when the queue is told to stop,
// while the send itself goes on); `Stopping` reads it back (none when absent).
SendContext WithStopping(SendContext ctx, base::Context stopping);
const std::optional<base::Context>& Stopping(const SendContext& ctx);

// One printer's way of sending a job's bytes and of asking its state. Implementations are
// thread-safe; a call holds nothing open after it returns.
class Transport {
 public:
  virtual ~Transport() = default;

  // Sends one job. `written` counts the bytes that left the bridge towards the printer. Every
  // transport watches `ctx` and honours its deadline.
  virtual SendResult Send(const SendContext& ctx, const Bytes& bytes) = 0;

  // Asks the printer's state. An error means the printer could not be reached (its paper and
  // cover are then "unknown"); otherwise "unknown" stands for what the printer did not say.
  virtual base::Result<printers::Status> Status(const base::Context& ctx) = 0;

  // How long one job may take, for a transport whose jobs may take longer than the print
  // queue's default limit of 20 seconds; none: the queue's default.
  virtual std::optional<base::Duration> SendTimeout() const { return std::nullopt; }
};

}  // namespace quarnel::printers
