// Passing a console's body on to the browser as it comes, the two sides overlapped: a thread of
// `Readers` reads the console while the connection's own thread writes what came before to the
// browser, so that the copies into and out of the kernel on each side run side by side.
//
// The transport hands the body over in small pieces, many to one read of the console; the
// reading side gathers them into one `Piece` of up to `kGathered` bytes, sealed when full, or
// when nothing more has come for now and the browser's side has nothing left to write (which
// wakes the reading when it runs dry while bytes are gathered). Each piece goes to the browser
// and, the same bytes shared, to the answer's copy for the kept files. At most `kBacklog` bytes
// wait for the browser: the console is read no faster than the browser reads. A write to the
// browser that fails ends the reading at once; a reading that fails ends the relay after the
// pieces before the failure.
//
// Without `Readers` both sides run on the connection's thread, each piece written as it is
// sealed: for an answer to a request with a body, whose reading may still send that body from
// the browser's connection, and for an answer of one piece, with nothing to overlap.
//
// One relay per answer, run on the connection's thread; the writer, the copy and the readers
// must outlive it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "console/copy.h"
#include "console/internal/readers.h"
#include "console/transport.h"
#include "http/server.h"

namespace quarnel::console {

class Relay {
 public:
  static constexpr std::size_t kGathered = 256 * 1024;
  static constexpr std::size_t kBacklog = 2 * kGathered;

  // `copy`, when not null, is handed every piece before it goes out; `readers`, when not null,
  // reads the body.
  Relay(http::ChunkWriter& to, Copy* copy, Readers* readers);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Passes the whole of `body` on: the first failure of either side. Called once.
  base::Status Run(Answer& body) EXCLUDES(mu_);

 private:
  // The reading side: the transport's sink.
  base::Status take(std::string_view piece) EXCLUDES(mu_);
  // What was gathered becomes a piece, for the copy and the browser's side.
  base::Status seal() EXCLUDES(mu_);
  // The browser's side, on the connection's thread, until the reading has ended.
  base::Status writeOut(Answer& body) EXCLUDES(mu_);

  http::ChunkWriter& to_;
  Copy* copy_;  // null once the copy is dropped; the reading side's
  Readers* const readers_;
  std::string gathering_;  // the reading side's

  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Piece> unsent_ GUARDED_BY(mu_);  // sealed, not yet taken by the browser's side
  std::size_t backlog_ GUARDED_BY(mu_) = 0;   // bytes sealed and not yet written out
  bool writing_ GUARDED_BY(mu_) = false;      // the browser's side is writing a piece
  bool held_ GUARDED_BY(mu_) = false;         // gathered bytes wait for the reading to wake
  std::optional<base::Status> read_ GUARDED_BY(mu_);     // how the reading ended, once it has
  std::optional<base::Error> write_failed_ GUARDED_BY(mu_);  // ends the reading
};

}  // namespace quarnel::console
