// The shared error values of the http package, tested with `base::Is`.
#pragma once

#include "base/error.h"
#include "base/sys_error.h"

namespace quarnel::http {

// A read, write or whole exchange passed its deadline or time-out ("i/o timeout").
inline const base::Error& ErrTimeout = base::ErrIOTimeout;
// The connection was closed: by the peer, or cut by the server ("the connection is closed").
extern const base::Error ErrClosed;
// `Request::ReadBody` found more than the handler takes ("the request body is larger than
// allowed").
extern const base::Error ErrBodyTooLarge;
// A taken-over connection's read was ended by `RawConnection::Wake` ("the read was woken").
extern const base::Error ErrWoken;

}  // namespace quarnel::http
