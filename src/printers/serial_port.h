// One open serial port, as the serial transport uses it; and the opener that makes one.
//
// Reads and writes return after at most 200 ms with what moved, so every wait of the transport
// looks at its cancellation signal often. A port is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "printers/config.h"

namespace quarnel::printers {

// How many bytes one read or write moved, and its error.
struct PortIO {
  std::size_t count = 0;
  base::Status err;
};

// What the handshake line looks like: whether it is high, and whether a line is watched at all
// and could be read.
struct PortReady {
  bool high = false;
  bool watched = false;
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  virtual void Close() = 0;
  // Throws away everything waiting in both directions.
  virtual void Discard() = 0;
  // Returns at once with waiting bytes, or after at most 200 ms with none.
  virtual PortIO Read(std::uint8_t* buf, std::size_t size) = 0;
  virtual PortReady Ready() = 0;
  // Bytes still waiting in the driver's output queue (0 when that cannot be read).
  virtual std::size_t Unsent() = 0;
  // Returns after at most 200 ms with what the driver took.
  virtual PortIO Write(const std::uint8_t* data, std::size_t size) = 0;
};

// Opens the port `name` ("COM1" to "COM256", upper case) with the settings, applying their flow
// control only when `apply_flow` is set; the handshake line of the settings' flow control is
// watched either way.
using PortOpener = std::function<base::Result<std::unique_ptr<SerialPort>>(
    const std::string& name, const SerialSettings& settings, bool apply_flow)>;

// The system's serial ports. On Linux a port "COMn" is the character device that the link
// "COMn" in the serial folder points to: /etc/quarnel/serial, or the folder QUARNEL_SERIAL_DIR
// names. It is held exclusively while open.
base::Result<std::unique_ptr<SerialPort>> openPort(const std::string& name,
                                                   const SerialSettings& settings,
                                                   bool apply_flow);

}  // namespace quarnel::printers
