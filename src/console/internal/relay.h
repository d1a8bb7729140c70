// Passing a console's body on to the browser as it comes. Where the browser's socket can be
// written without waiting, each piece goes out at once, straight from where the console's
// transport holds it, as far as the socket takes it; only what the socket does not take is
// kept, and written out as the socket frees (the transport waits for it beside the console).
// When that backlog reaches `kGathered` bytes, the relay waits for the browser to take it: the
// console is read no faster than the browser reads. Where the socket cannot be written without
// waiting (TLS, a chunked body), pieces are gathered up to `kGathered` bytes, or until nothing
// more has come for now, and written out whole.
//
// One relay per answer, used on the connection's thread; the writer must outlive it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/server.h"

namespace quarnel::console {

class Relay {
 public:
  static constexpr std::size_t kGathered = 256 * 1024;
  static constexpr std::size_t kBacklog = 2 * kGathered;

  explicit Relay(http::ChunkWriter& to);

  // A piece of the body; an empty one says that nothing more has come for now.
  base::Status Add(std::string_view piece);
  // The descriptor to wait for, to write what is kept; -1 when nothing is kept.
  int Waiting() const;
  // The body ended: what is kept goes out, waiting for the browser.
  base::Status Finish();

 private:
  std::string_view kept() const { return std::string_view(kept_).substr(sent_); }
  base::Status writeNow();
  base::Status writeKept();

  http::ChunkWriter& to_;
  const int fd_;
  std::string kept_;      // bytes not yet taken by the browser's socket, from `sent_` on
  std::size_t sent_ = 0;  // bytes of `kept_` already written
};

}  // namespace quarnel::console
