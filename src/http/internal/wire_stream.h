// Beast's synchronous stream over a `Wire`, for the session's parser and serializer. The
// failure behind the last error code is kept, so that callers report the package's errors
// (`ErrTimeout`, `ErrClosed`) rather than Asio's. Used by the connection's own thread only.
#pragma once

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <cstddef>

#include "base/error.h"
#include "http/errors.h"
#include "http/internal/wire.h"

namespace quarnel::http {

class WireStream {
 public:
  explicit WireStream(Wire& wire) : wire_(wire) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      base::Result<std::size_t> n = wire_.ReadSome(static_cast<char*>(b.data()), b.size());
      if (!n.Ok()) return fail(n.AsStatus(), ec);
      if (*n == 0) ec = boost::asio::error::eof;
      return *n;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    return orThrow([&](boost::beast::error_code& ec) { return read_some(buffers, ec); });
  }

  // A head and its body leave in one system call.
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
    ec = {};
    iovec pieces[kMaxPieces];
    int count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kMaxPieces; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      pieces[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    base::Result<std::size_t> n = wire_.WriteSome(pieces, count);
    if (!n.Ok()) return fail(n.AsStatus(), ec);
    return *n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    return orThrow([&](boost::beast::error_code& ec) { return write_some(buffers, ec); });
  }

  // The I/O failure behind the last error code; Ok when the error came from parsing.
  const base::Status& Failure() const { return failure_; }
  void ClearFailure() { failure_ = base::OkStatus(); }

 private:
  // Buffers taken into one write, at the most; the serializer writes the rest next.
  static constexpr int kMaxPieces = 16;

  // The throwing form Beast's stream concept also asks for.
  template <class Io>
  static std::size_t orThrow(Io io) {
    boost::beast::error_code ec;
    const std::size_t n = io(ec);
    if (ec) throw boost::beast::system_error(ec);
    return n;
  }

  std::size_t fail(base::Status status, boost::beast::error_code& ec) {
    ec = base::Is(status.Err(), ErrTimeout) ? boost::asio::error::timed_out
                                            : boost::asio::error::connection_aborted;
    failure_ = std::move(status);
    return 0;
  }

  Wire& wire_;
  base::Status failure_;
};

}  // namespace quarnel::http
