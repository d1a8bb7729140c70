// The tray's icon: a round dot of one of four colours on a transparent 32x32 square, as the
// bytes of a Windows icon file (one 32-bit image with its all-zero mask). A pure function, safe
// from any thread.
#pragma once

#include <cstddef>

#include "base/bytes.h"

namespace quarnel::tray {

// The dot's colour: 0 grey, 1 green, 2 amber, 3 red.
using Dot = int;
inline constexpr Dot kGrey = 0;
inline constexpr Dot kGreen = 1;
inline constexpr Dot kAmber = 2;
inline constexpr Dot kRed = 3;
// Not a colour: the icon is fully transparent (so is any other value outside 0 to 3).
inline constexpr Dot kNoDot = -1;

// The icon file's side in pixels and its length in bytes.
inline constexpr int kIconSide = 32;
inline constexpr std::size_t kIconFileSize = 4286;

// The same dot always gives the same kIconFileSize bytes.
base::Bytes Icon(Dot dot);

}  // namespace quarnel::tray
