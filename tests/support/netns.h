// Network namespaces for tests: running a setup command quietly, and running code on a thread
// inside a namespace, so that the sockets it makes belong to that namespace's host. Needs root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "base/error.h"

namespace quarnel::testing {

// The command's exit status, its error output dropped.
inline int RunQuiet(const std::string& cmd) {
  return std::system((cmd + " 2>/dev/null").c_str());
}

// `fn` on a thread of the namespace `name` (made with `ip netns add`); the threads it starts are
// in it too. Gives `fn`'s result, none when the namespace could not be entered; for an `fn` that
// gives nothing, whether it was entered (and `fn` ran).
template <typename Fn>
auto InNamespace(const std::string& name, Fn&& fn) {
  constexpr bool kGivesNothing = std::is_void_v<decltype(fn())>;
  std::optional<std::conditional_t<kGivesNothing, bool, decltype(fn())>> out;
  std::thread([&] {
    const int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) {
      if constexpr (kGivesNothing) {
        fn();
        out.emplace(true);
      } else {
        out.emplace(fn());
      }
    }
    if (ns >= 0) ::close(ns);
  }).join();
  if constexpr (kGivesNothing) {
    return out.has_value();
  } else {
    return out;
  }
}

// What code run by `InNamespace` made, or an error when the namespace could not be entered.
template <typename T>
base::Result<T> Entered(std::optional<base::Result<T>> made) {
  if (!made) return base::Error("the namespace could not be entered");
  return std::move(*made);
}

}  // namespace quarnel::testing
