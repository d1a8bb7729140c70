// The account the search runs as on Linux: its user name, whether it is root, and whether systemd
// started it as a service.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "discover/search.h"

namespace quarnel::discover {

Self Whoami() {
  Self s;
  const uid_t uid = ::geteuid();
  s.elevated = uid == 0;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    s.user = found->pw_name;
  } else {
    s.user = std::to_string(uid);
  }
  // systemd sets INVOCATION_ID for every unit it starts.
  const char* invocation = std::getenv("INVOCATION_ID");
  s.service = invocation != nullptr && *invocation != '\0';
  return s;
}

}  // namespace quarnel::discover
