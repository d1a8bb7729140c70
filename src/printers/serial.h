// The serial transport: a receipt printer on a COM port, which takes a job as raw bytes and
// answers the ESC/POS real-time status questions.
//
// A Serial opens the port for each job and each status check and closes it afterwards. A busy
// token per port, shared by the whole process, makes all uses of one port name (in any case of
// letters) take turns, including an open that still hangs in the system after its caller gave
// up. A Serial has no mutable state of its own once made (set its public limits before first
// use), so its calls may come from several threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "printers/config.h"
#include "printers/serial_port.h"
#include "printers/transport.h"

namespace quarnel::printers {

class BusyToken;

class Serial : public Transport {
 public:
  Serial(std::string device, SerialSettings settings, std::shared_ptr<BusyToken> busy);

  // The port name as configured.
  const std::string& Device() const { return device_; }

  SendResult Send(const SendContext& ctx, const Bytes& bytes) override;
  base::Result<printers::Status> Status(const base::Context& ctx) override;
  std::optional<base::Duration> SendTimeout() const override { return JobTimeout; }

  // Replaces how the port is opened (a fake port in tests).
  void SetOpener(PortOpener open) { open_ = std::move(open); }

  base::Duration OpenTimeout = std::chrono::seconds(8);    // taking the token; opening the port
  base::Duration StallTimeout = std::chrono::seconds(10);  // handshake line low; no progress
  base::Duration JobTimeout = std::chrono::seconds(180);   // one whole job
  base::Duration AnswerTimeout = std::chrono::seconds(2);  // one question of a status check
  base::Duration OnlineTimeout = std::chrono::milliseconds(500);  // the question before a job
  bool NoStatusQuery = false;

 private:
  class Open;
  base::Result<std::unique_ptr<Open>> connect(const base::Context& ctx, bool apply_flow) const;
  base::Status awaitReady(const base::Context& ctx, SerialPort& port) const;
  base::Status awaitOnline(const base::Context& ctx, SerialPort& port) const;
  SendResult write(const base::Context& ctx, SerialPort& port, const Bytes& bytes) const;

  std::string device_;
  SerialSettings settings_;
  PortOpener open_;
  std::shared_ptr<BusyToken> busy_;
};

// A Serial for the port with the line settings (defaults applied, then checked). The name must
// be "COM" and a number from 1 to 256 in any case of letters.
base::Result<std::shared_ptr<Serial>> NewSerial(std::string_view name, int baud,
                                                std::string_view parity, std::string_view flow);

// The cause of a write that made no progress for the stall time.
extern const base::Error ErrStoppedTaking;  // "the printer stopped taking bytes"

}  // namespace quarnel::printers
