// How a kept copy answers a request's conditions and ranges, as an HTTP server answers for
// seekable content: If-Match and If-Unmodified-Since (412), If-None-Match and
// If-Modified-Since (304), If-Range, and byte ranges. One satisfiable range is answered 206
// with its Content-Range; several ranges are answered with the whole body (200), which the
// standard allows and which spares a multipart body; a Range that cannot be read is ignored;
// a range that starts past the end is answered 416. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace quarnel::console {

struct Representation {
  std::string etag;           // as sent, "W/" kept; empty: none
  std::string last_modified;  // as sent, in any of the three HTTP date forms; empty: none
  std::int64_t size = 0;
};

struct Decision {
  int status = 200;           // 200, 206, 304, 412 or 416
  std::int64_t start = 0;     // the first body byte sent
  std::int64_t length = 0;    // the bytes sent (0 for 304, 412, 416)
  std::string content_range;  // for 206 and 416
};

Decision Decide(std::string_view method, const http::Headers& request, const Representation& r);

}  // namespace quarnel::console
