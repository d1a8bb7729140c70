// The serial transport: a receipt printer on a COM port, which takes a job as raw bytes and
// answers the ESC/POS real-time status questions.
//
// A Serial opens the port for each job and each status check and closes it afterwards. A busy
// token per port, shared by the whole process, makes all uses of one port name (in any case of
// letters) take turns, including an open that still hangs in the system after its caller gave
// up. A Serial has no mutable state of its own once made, so its calls may come from several
// threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "printers/config.h"
#include "printers/serial_port.h"
#include "printers/transport.h"

namespace quarnel::printers {

class BusyToken;

struct SerialOptions {
  base::Duration open_timeout = std::chrono::seconds(8);    // taking the token; opening the port
  base::Duration stall_timeout = std::chrono::seconds(10);  // handshake line low; no progress
  base::Duration job_timeout = std::chrono::seconds(180);   // one whole job
  base::Duration answer_timeout = std::chrono::seconds(2);  // one question of a status check
  base::Duration online_timeout = std::chrono::milliseconds(500);  // the question before a job
  bool no_status_query = false;  // never ask the printer ESC/POS status questions
  PortOpener open = openPort;    // how the port is opened (a fake port in tests)
  // What the stall and a question's time are measured on, looked at between the port's calls.
  base::SteadyNowFn steady = base::SteadyNow();
};

class Serial : public Transport {
 public:
  // Made by NewSerial, which checks the name and the settings.
  Serial(std::string device, SerialSettings settings, std::shared_ptr<BusyToken> busy,
         SerialOptions options);

  // The port name as configured.
  const std::string& Device() const { return device_; }
  const SerialOptions& Settings() const { return options_; }

  SendResult Send(const SendContext& ctx, const Bytes& bytes) override;
  base::Result<printers::Status> Status(const base::Context& ctx) override;
  std::optional<base::Duration> SendTimeout() const override { return options_.job_timeout; }

 private:
  class HeldPort;
  base::Result<std::unique_ptr<HeldPort>> connect(const base::Context& ctx, bool apply_flow) const;
  base::Status awaitReady(const base::Context& ctx, SerialPort& port) const;
  base::Status awaitOnline(const base::Context& ctx, SerialPort& port) const;
  // Fails when the watched handshake line is low, saying `why` the printer seems gone first.
  base::Status lineUp(SerialPort& port, std::string_view why) const;
  SendResult write(const base::Context& ctx, SerialPort& port, const Bytes& bytes) const;

  const std::string device_;
  const SerialSettings settings_;
  const std::shared_ptr<BusyToken> busy_;
  const SerialOptions options_;
};

// A Serial for the port with the line settings (defaults applied, then checked). The name must
// be "COM" and a number from 1 to 256 in any case of letters.
base::Result<std::shared_ptr<Serial>> NewSerial(std::string_view name,
                                                const SerialSettings& settings,
                                                SerialOptions options = {});

// The cause of a write that made no progress for the stall time.
extern const base::Error ErrStoppedTaking;  // "the printer stopped taking bytes"

}  // namespace quarnel::printers
