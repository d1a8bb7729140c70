// An intent as this bridge writes it for others to read: the members of an intent in the
// pages' feed (GET "/lan/v1/intents"), with which a sibling's intent row begins too, so that
// the two forms are one. Pure functions; any thread.
#pragma once

#include <string>

#include "base/json_writer.h"
#include "store/intents.h"

namespace quarnel::lan {

// Writes, into the object that `w` has open, "idempotencyKey", "kind", "orderId" (the order it
// was recorded with, else the one the server gave it), "afterIntent", "payload" (the bytes it
// was recorded with, "&", "<" and ">" escaped as in every answer), "deviceClock", "recordedAt"
// (UTC, to the millisecond), "state", and "outcome", "orderNumber" and "reason" when they are
// not empty. An optional text that is empty is written as null (`TextOrNull`).
void WriteIntentMembers(base::JsonWriter& w, const store::Intent& in);

// An intent's optional text: null when it is empty.
void TextOrNull(base::JsonWriter& w, const std::string& text);

}  // namespace quarnel::lan
