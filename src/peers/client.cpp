// One sibling's HTTPS client: dialling with mutual TLS 1.3 and checking the sibling's key, one
// request and answer over a connection within the call's time, and the idle connections kept.
#include "peers/internal/client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <sstream>

#include "base/duration.h"
#include "crypto/x509.h"

namespace quarnel::peers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A connection's stream runs on its own io_context only, so it needs no type-erased executor.
using TcpStream = beast::basic_stream<asio::ip::tcp, asio::io_context::executor_type>;

struct ClientTls {
  asio::ssl::context context{asio::ssl::context::tls_client};
};

// Its I/O runs on `io`, which has run to a stop: restart it before the next operation.
struct PeerConnection::Link {
  explicit Link(std::shared_ptr<ClientTls> tls_in)
      : tls(std::move(tls_in)), stream(io, tls->context) {}

  const std::shared_ptr<ClientTls> tls;  // outlives the stream
  asio::io_context io;
  asio::ssl::stream<TcpStream> stream;
  beast::flat_buffer buffer;  // what was read past the last answer
};

namespace {

// The certificates the other end sent, leaf first (on the client's side the chain holds the
// leaf).
std::vector<base::Bytes> sentChain(SSL* ssl) {
  std::vector<base::Bytes> chain;
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    chain.push_back(crypto::CertificateDer(sk_X509_value(sent, i)));
  }
  return chain;
}

// What is left of the context's time, at most `most`.
std::chrono::steady_clock::duration within(const base::Context& ctx, base::Duration most) {
  base::Duration left = most;
  if (auto deadline = ctx.Deadline()) left = std::min(left, *deadline - base::SteadyClock::now());
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::max(left, base::Duration(0)));
}

// Runs the connection's I/O until it stops, or until `ctx` ends (which stops it).
void runIo(const base::Context& ctx, PeerConnection::Link& link) {
  link.io.restart();
  base::CancelCallback stop = ctx.OnCancel([&] { link.io.stop(); });
  link.io.run();
}

// Whether the sibling closed a kept connection, by a look at its socket that waits for
// nothing: a request written to it would not be read. Anything that arrived unasked counts so
// too, as on an idle connection it is the TLS goodbye that comes before the close.
bool closedBySibling(PeerConnection& conn) {
  const int fd = beast::get_lowest_layer(conn.link->stream).socket().native_handle();
  char byte = 0;
  const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// The TLS alerts with which a server refuses the client's certificate (OpenSSL's reason for an
// alert received is its description past SSL_AD_REASON_OFFSET).
constexpr int kCertificateRefusals[] = {
    SSL_AD_HANDSHAKE_FAILURE,   SSL_AD_BAD_CERTIFICATE,     SSL_AD_UNSUPPORTED_CERTIFICATE,
    SSL_AD_CERTIFICATE_REVOKED, SSL_AD_CERTIFICATE_EXPIRED, SSL_AD_CERTIFICATE_UNKNOWN,
    SSL_AD_UNKNOWN_CA,          SSL_AD_ACCESS_DENIED,       SSL_AD_CERTIFICATE_REQUIRED,
};

// Whether the other end ended the connection with a reset (read as such, or met by a write as a
// broken pipe) or with an alert that refuses a certificate.
bool turnedAway(const beast::error_code& ec) {
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) return true;
  if (ec.category() != asio::error::get_ssl_category()) return false;
  const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  return std::find(std::begin(kCertificateRefusals), std::end(kCertificateRefusals),
                   reason - SSL_AD_REASON_OFFSET) != std::end(kCertificateRefusals);
}

// `awaited`: the whole request went out, and nothing of the answer came.
base::Error exchangeError(const PeerConnection& conn, const beast::error_code& ec,
                          ExchangeFailure failure, bool awaited) {
  const std::string& address = conn.address;
  std::string text;
  if (ec == bhttp::error::body_limit) {
    text = "the sibling's answer is larger than any it gives";
  } else if (ec == beast::error::timeout && awaited) {
    // The head's own limit: one that the call's deadline cut shorter ends with the call's error.
    text = "call " + address + ": the request went out and no answer came within " +
           base::DurationText(conn.limits.head);
  } else if (ec == beast::error::timeout) {
    text = "call " + address + ": timed out";
  } else {
    text = "call " + address + ": " + ec.message();
  }
  return base::Error::WithPayload(std::move(text), failure);
}

// Reads an answer: its head within the head's time, then the rest within the call's; the
// parser stops at the head's end as Beast's read_header does. One read step serves both, so
// that the TLS stream's read templates are compiled once.
struct AnswerRead {
  const base::Context& ctx;
  PeerConnection::Link& link;
  base::Duration call_limit;
  bhttp::response_parser<bhttp::string_body>& parser;
  beast::error_code& result;
  bool& head_read;

  void next() {
    if (!parser.is_done()) bhttp::async_read_some(link.stream, link.buffer, parser, *this);
  }
  void operator()(beast::error_code got, std::size_t) {
    if (got) {
      result = got;
      return;
    }
    if (!head_read && parser.is_header_done()) {
      head_read = true;
      parser.eager(true);
      beast::get_lowest_layer(link.stream).expires_after(within(ctx, call_limit));
    }
    next();
  }
};

}  // namespace

PeerConnection::PeerConnection(std::unique_ptr<Link> link_in, std::string address_in,
                               CallLimits limits_in)
    : link(std::move(link_in)), address(std::move(address_in)), limits(limits_in) {}

PeerConnection::~PeerConnection() = default;

base::Result<std::shared_ptr<ClientTls>> clientTls(const PeerCertificate& cert) {
  auto tls = std::make_shared<ClientTls>();
  SSL_CTX* ctx = tls->context.native_handle();
  // Chains and names are not verified: the key check after the handshake decides.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx, cert.x509.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, cert.key.get()) != 1) {
    return crypto::OpenSslError("the TLS settings for calling a sibling cannot be made");
  }
  return tls;
}

base::Result<std::unique_ptr<PeerConnection>> Client::Dial(const base::Context& ctx,
                                                           const std::string& host, int port,
                                                           base::Duration connect_timeout) {
  beast::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(host, ec);
  if (ec) return base::Error("not an address: " + host);
  auto conn = std::make_unique<PeerConnection>(std::make_unique<PeerConnection::Link>(tls_),
                                               host + ":" + std::to_string(port), limits_);
  PeerConnection::Link& link = *conn->link;
  if (!SSL_set_tlsext_host_name(link.stream.native_handle(), kPeerServerName)) {
    return crypto::OpenSslError("the server name cannot be set");
  }
  TcpStream& tcp = beast::get_lowest_layer(link.stream);
  tcp.expires_after(within(ctx, connect_timeout));
  beast::error_code result;
  tcp.async_connect(asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port)),
                    [&](beast::error_code connected) {
                      if (connected) {
                        result = connected;
                        return;
                      }
                      tcp.expires_after(within(ctx, limits_.handshake));
                      link.stream.async_handshake(asio::ssl::stream_base::client,
                                                   [&](beast::error_code shaken) {
                                                     result = shaken;
                                                   });
                    });
  runIo(ctx, link);
  if (ctx.Done()) return ctx.Err().Err();
  tcp.expires_never();
  if (result == beast::error::timeout) return base::Error("dial " + conn->address + ": timed out");
  if (result) return base::Error("dial " + conn->address + ": " + result.message());
  auto key = keyOf(sentChain(link.stream.native_handle()));
  if (!key.Ok()) return key.Err();
  if (!crypto::SameBytes(*key, sibling_key_)) {
    return base::Error("the bridge that answered is not the sibling that was called");
  }
  return conn;
}

base::Result<PeerAnswer> Client::Exchange(const base::Context& ctx, PeerConnection& conn,
                                          std::string_view method, std::string_view path,
                                          const std::optional<std::string>& body) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(path);
  req.version(11);
  req.set(bhttp::field::host, kPeerServerName);
  req.set(bhttp::field::accept, "application/json");
  if (body) {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = *body;
  }
  req.keep_alive(true);
  req.prepare_payload();
  // The request goes out as one buffer, the bytes Beast's serializer makes, through the stream's
  // plain write: Beast's own write operation over the TLS stream was most of this file's
  // compile time.
  std::ostringstream wire;
  wire << req;
  const std::string request = std::move(wire).str();

  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kMaxHeadBytes);
  parser.body_limit(kMaxBodyBytes);
  PeerConnection::Link& link = *conn.link;
  TcpStream& tcp = beast::get_lowest_layer(link.stream);
  // A write may go out as soon as it is started: a call already ended writes nothing.
  if (ctx.Done()) {
    const base::Error ended = ctx.Err().Err();
    return base::Error::WithPayload(ended.Text(), ExchangeFailure{true, false}, ended);
  }
  beast::error_code result;
  bool head_read = false;
  bool write_ended = false;
  bool wrote_all = false;
  std::size_t written = 0;
  tcp.expires_after(within(ctx, conn.limits.call));
  asio::async_write(link.stream, asio::buffer(request),
                    [&](beast::error_code wrote, std::size_t bytes) {
                      write_ended = true;
                      written = bytes;
                      if (wrote) {
                        result = wrote;
                        return;
                      }
                      wrote_all = true;
                      tcp.expires_after(within(ctx, conn.limits.head));
                      parser.eager(false);
                      AnswerRead{ctx, link, conn.limits.call, parser, result, head_read}.next();
                    });
  runIo(ctx, link);
  // Cut off while writing, the request may have gone out in part. An answer of which anything
  // arrived is one, though it cannot be taken (its head says it is over the limit): the
  // request is not sent again.
  ExchangeFailure failure{!parser.got_some(), !write_ended || written > 0};
  if (ctx.Done()) {
    const base::Error ended = ctx.Err().Err();
    return base::Error::WithPayload(ended.Text(), failure, ended);
  }
  tcp.expires_never();
  if (result) {
    failure.turned_away = failure.before_answer && turnedAway(result);
    return exchangeError(conn, result, failure, wrote_all && failure.before_answer);
  }
  bhttp::response<bhttp::string_body>& res = parser.get();
  PeerAnswer answer;
  answer.status = static_cast<int>(res.result_int());
  answer.retry_after = std::string(res[bhttp::field::retry_after]);
  answer.keep_alive = res.keep_alive();
  answer.body = std::move(res.body());
  return answer;
}

void Client::Keep(std::unique_ptr<PeerConnection> conn) {
  conn->kept_at = std::chrono::steady_clock::now();
  std::unique_ptr<PeerConnection> dropped;
  base::MutexLock lock(mu_);
  idle_.push_back(std::move(conn));
  if (idle_.size() > kMaxIdle) {
    dropped = std::move(idle_.front());
    idle_.erase(idle_.begin());
  }
}

std::unique_ptr<PeerConnection> Client::TakeIdle(const std::string& address) {
  const auto stale = std::chrono::steady_clock::now() - kIdleFor;
  base::MutexLock lock(mu_);
  std::erase_if(idle_,
                [&](const auto& conn) { return conn->kept_at < stale || closedBySibling(*conn); });
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (address.empty() || (*it)->address == address) {
      std::unique_ptr<PeerConnection> conn = std::move(*it);
      idle_.erase(it);
      return conn;
    }
  }
  return nullptr;
}

std::unique_ptr<PeerConnection> Client::TakeIdle() { return TakeIdle(""); }

void Client::CloseIdle() {
  std::vector<std::unique_ptr<PeerConnection>> closing;
  {
    base::MutexLock lock(mu_);
    closing.swap(idle_);
  }
  for (auto& conn : closing) {
    beast::error_code ignored;
    beast::get_lowest_layer(conn->link->stream).socket().close(ignored);
  }
}

}  // namespace quarnel::peers
