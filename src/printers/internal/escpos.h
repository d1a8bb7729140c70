// The ESC/POS real-time status exchange shared by the network and serial transports: the bridge
// sends DLE EOT n and the printer answers one status byte.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "printers/health.h"

namespace quarnel::printers {

inline constexpr std::uint8_t kDLE = 0x10;
inline constexpr std::uint8_t kEOT = 0x04;

// The questions: printer status (serial only), offline cause, roll paper sensor.
inline constexpr std::uint8_t kAskPrinter = 1;
inline constexpr std::uint8_t kAskOfflineCause = 2;
inline constexpr std::uint8_t kAskPaperSensor = 4;

// Question 1's answer: the printer is off-line.
inline constexpr std::uint8_t kOfflineBit = 0x08;

// Question 2's answer: the cover is open; printing stopped at the paper's end.
inline constexpr std::uint8_t kCoverOpenBit = 0x04;
inline constexpr std::uint8_t kPaperEndStopBit = 0x20;

// Question 4's answer: the near-end sensor (two bits) and the end sensor (two bits).
inline constexpr std::uint8_t kPaperNearEndBits = 0x04 | 0x08;
inline constexpr std::uint8_t kPaperEndBits = 0x20 | 0x40;

// Every real-time status byte has bits 1 and 4 set and bits 0 and 7 clear.
inline constexpr std::uint8_t kAnswerFixedMask = 0x01 | 0x02 | 0x10 | 0x80;
inline constexpr std::uint8_t kAnswerFixedBits = 0x02 | 0x10;
inline bool validAnswer(std::uint8_t b) { return (b & kAnswerFixedMask) == kAnswerFixedBits; }

// Asks question n; gives the answer byte when a valid one came, none otherwise.
using AskFn = std::function<std::optional<std::uint8_t>(std::uint8_t n)>;

// Asks question 2 and, when it was answered, question 4, and reads paper and cover from the
// answers ("unknown" where the printer said nothing).
Status realTimeStatus(const AskFn& ask);

}  // namespace quarnel::printers
