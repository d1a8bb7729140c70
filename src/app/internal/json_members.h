// Members of the JSON documents the program writes about itself (the status document, the
// probe's report) that more than one of them writes the same way. Pure functions.
#pragma once

#include <string>

#include "base/json_writer.h"

namespace quarnel::app {

// The member `key` with `text`, left out when the text is empty.
inline void textUnlessEmpty(base::JsonWriter& w, const char* key, const std::string& text) {
  if (!text.empty()) w.Key(key).String(text);
}

}  // namespace quarnel::app
