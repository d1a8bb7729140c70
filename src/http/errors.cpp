// The http package's shared error values.
#include "http/errors.h"

namespace quarnel::http {

const base::Error ErrClosed("the connection is closed");
const base::Error ErrBodyTooLarge("the request body is larger than allowed");
const base::Error ErrWoken("the read was woken");

}  // namespace quarnel::http
