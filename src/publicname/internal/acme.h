// A small ACME client (RFC 8555) for one order: the directory, the account, an order with its
// authorizations and challenges, polling, finalizing and the download of the chain. Every
// request but the directory and the nonce is a JWS signed with the account key, with a fresh
// nonce (the one the last answer carried, else a new one); an answer "badNonce" is retried
// once at once; a transport failure, a 429, a 5xx or a nonce rejected again is retried as
// `briefly` says. A problem answer becomes an error carrying `AcmeProblem` with the answer's
// headers. Only https addresses are followed, whatever the directory names, and an answer
// longer than the request's body cap fails its step rather than being read cut.
//
// Internal to the package. One client serves one order on one thread; the HTTP client and the
// account key must outlive it.
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "http/headers.h"

namespace quarnel::publicname::internal {

// The payload of an error for an answer outside 2xx.
struct AcmeProblem {
  int status = 0;
  std::string type{};    // "urn:ietf:params:acme:error:..."; empty when the body is no problem
  std::string detail{};  // likewise
  http::Headers headers{};
};

struct AcmeChallenge {
  std::string type{};
  std::string url{};
  std::string token{};
};

struct AcmeAuthorization {
  std::string status{};
  std::vector<AcmeChallenge> challenges{};
  std::string error{};  // the detail of a failed challenge, when one says why
};

struct AcmeOrder {
  std::string url{};  // the order's own address
  std::string status{};
  std::vector<std::string> authorizations{};
  std::string finalize{};
  std::string certificate{};
  std::string error{};  // the order's problem detail, when it has one
};

struct AcmeOptions {
  std::string directory;  // the directory's address
  const http::Client* client = nullptr;
  std::string user_agent;  // none when empty
  EVP_PKEY* account = nullptr;
  // The wait before the n-th retry (from 1) of a failed request; zero: no retry.
  std::function<base::Duration(int n, const http::ClientResponse* answer)> briefly;
};

class AcmeClient {
 public:
  explicit AcmeClient(AcmeOptions options) : options_(std::move(options)) {}

  // newAccount, agreeing to the terms and giving no contact; an account that exists already
  // for the key is taken.
  base::Status Register(const base::Context& ctx);
  // newOrder for one dns identifier.
  base::Result<AcmeOrder> NewOrder(const base::Context& ctx, const std::string& dns_name);
  base::Result<AcmeAuthorization> Authorization(const base::Context& ctx, const std::string& url);
  // Tells the directory the challenge at `url` may be checked.
  base::Status Respond(const base::Context& ctx, const std::string& url);
  // Polls the authorization until it is no longer pending; an error unless it is valid.
  base::Status WaitAuthorization(const base::Context& ctx, const std::string& url);
  // Polls the order while it is pending or processing; an error unless it reached `wanted`.
  base::Result<AcmeOrder> WaitOrder(const base::Context& ctx, const AcmeOrder& order,
                                    const std::string& wanted);
  // Finalizes with the CSR's DER, then waits for the certificate.
  base::Result<AcmeOrder> Finalize(const base::Context& ctx, const AcmeOrder& order,
                                   const base::Bytes& csr_der);
  // The certificate with its issuer chain, as DER blocks, leaf first.
  base::Result<std::vector<base::Bytes>> Download(const base::Context& ctx, const std::string& url);

 private:
  struct Directory {
    std::string new_nonce;
    std::string new_account;
    std::string new_order;
  };
  using Build = std::function<base::Result<http::ClientRequest>(const base::Context& ctx)>;

  base::Status directory(const base::Context& ctx);
  base::Result<std::string> nonce(const base::Context& ctx);
  // One exchange with the retries of the file comment; a problem answer is an error.
  base::Result<http::ClientResponse> exchange(const base::Context& ctx, const Build& build,
                                              bool signed_request);
  // A signed POST; `payload` none: a POST-as-GET.
  base::Result<http::ClientResponse> post(const base::Context& ctx, const std::string& url,
                                          const std::optional<std::string>& payload,
                                          const std::string& accept = "");
  base::Result<AcmeOrder> fetchOrder(const base::Context& ctx, const std::string& url);
  http::ClientRequest request(std::string method, std::string url) const;

  const AcmeOptions options_;
  std::optional<Directory> directory_;
  std::string kid_;    // the account's address, once registered
  std::string nonce_;  // the last answer's unused nonce
};

// The host of an address, as written in it (an IPv6 address in brackets); the whole text when
// it names none.
std::string hostOf(std::string_view url);

// The error of an answer outside 2xx.
base::Error problemError(const http::ClientResponse& answer);

// An order's, an authorization's or a problem's JSON read.
base::Result<AcmeOrder> readOrder(const std::string& url, std::string_view json);
base::Result<AcmeAuthorization> readAuthorization(std::string_view json);

}  // namespace quarnel::publicname::internal
