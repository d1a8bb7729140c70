// Reading an announcement datagram with every check that needs no sibling, cheapest first,
// and checking its signature. Pure functions: any thread.
#pragma once

#include <openssl/evp.h>

#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "peers/announcement.h"

namespace quarnel::peers {

// "its clock is more than 5 minutes from this one": the announcement is read, but its time
// lies too far from this PC's.
extern const base::Error errClockApart;

// Whether a difference now − `At` lies more than 5 minutes either way.
bool clocksApart(base::Duration apart);

struct ReadAnnouncement {
  Announcement announcement;
  base::WallTime at = base::kZeroTime;  // `at` as read: when the sender's clock stamped it
  base::Duration apart{0};              // now − at
};

// The announcement of one datagram, or the first check it fails ("too large", "not an
// announcement", "not version 1", "no bridge id", "no peer port", "too many addresses", "an
// address that is not IPv4", "no time"). With errClockApart the announcement and the
// difference come inside the error's payload (a ReadAnnouncement).
base::Result<ReadAnnouncement> readAnnouncement(std::string_view datagram, base::WallTime now);

// Whether the signature is 64 bytes of standard Base64 and verifies over the announcement's
// own fields with `key`.
bool verifyAnnouncement(const Announcement& a, EVP_PKEY* key);

}  // namespace quarnel::peers
