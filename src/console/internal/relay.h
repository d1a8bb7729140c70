// Passing a console's body on to the browser as it comes. The transport hands the body over
// in small pieces, many to one read of the console; the relay gathers them, up to `kGathered`
// bytes or until nothing more has come for now, into one `Piece` that goes to the browser and,
// the same bytes shared, to the answer's copy for the kept files. Where the browser's socket
// can be written without waiting, each piece goes out at once, as far as the socket takes it;
// what the socket does not take is written out as it frees (the transport waits for it beside
// the console). When that backlog reaches `kBacklog` bytes, the relay waits for the browser to
// take it: the console is read no faster than the browser reads. Where the socket cannot be
// written without waiting (TLS, a chunked body), each piece is written out whole.
//
// One relay per answer, used on the connection's thread; the writer and the copy must outlive
// it.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "base/error.h"
#include "console/copy.h"
#include "http/server.h"

namespace quarnel::console {

class Relay {
 public:
  static constexpr std::size_t kGathered = 256 * 1024;
  static constexpr std::size_t kBacklog = 2 * kGathered;

  // `copy`, when not null, is handed every piece before it goes out.
  Relay(http::ChunkWriter& to, Copy* copy);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // A piece of the body; an empty one says that nothing more has come for now.
  base::Status Add(std::string_view piece);
  // The descriptor to wait for, to write what is kept; -1 when nothing is kept.
  int Waiting() const;
  // The body ended: what is kept goes out, waiting for the browser.
  base::Status Finish();

 private:
  // What was gathered becomes a piece, for the copy and the browser.
  void seal();
  base::Status writeNow();
  base::Status writeAll();

  http::ChunkWriter& to_;
  Copy* copy_;  // null once the copy is dropped
  const int fd_;
  std::string gathering_;
  std::deque<Piece> unsent_;  // pieces the browser's socket has not taken yet
  std::size_t sent_ = 0;      // bytes of the first of them already written
  std::size_t backlog_ = 0;   // bytes not yet written
};

}  // namespace quarnel::console
