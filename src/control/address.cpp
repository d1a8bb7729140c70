// Whether a host is a loopback address literal (127.0.0.0/8 or ::1), the only kind the control
// channel listens on.
#include "control/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace quarnel::control {

bool IsLoopbackLiteral(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace quarnel::control
