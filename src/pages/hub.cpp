// The local hub in the pages' API's `lan::Hub` role: its events, connection routes and tokens
// passed through.
#include "pages/hub.h"

#include <utility>

namespace quarnel::pages {

namespace {

// Keeps no state besides the pointer: a call goes straight to the hub, and the hub's refusal comes
// back as this call's result.
class Adapter final : public lan::Hub {
 public:
  explicit Adapter(std::shared_ptr<const hub::Hub> local) : local_(std::move(local)) {}

  base::Status IntentRecorded(const std::vector<std::string>& ids) override {
    return local_->IntentRecorded(ids);
  }
  std::map<std::string, http::Handler> Routes(lan::OriginTest allow_origin) override {
    return local_->Routes(std::move(allow_origin));
  }
  base::Status SyncChanged(const std::vector<std::string>& kinds, std::string_view source,
                           std::string_view id) override {
    return local_->SyncChanged(kinds, source, id);
  }
  base::Result<lan::HubToken> Token(std::string_view staff,
                                    const std::vector<std::string>& channels) override {
    // The hub and the API have separate token types, so the result is rebuilt. The error is
    // returned first, because the token may be read only on success; then its text is moved out
    // and its expiry copied.
    base::Result<hub::ConnectionToken> token = local_->Token(staff, channels);
    if (!token.Ok()) return token.Err();
    return lan::HubToken{.token = std::move(token->token), .expires = token->expires};
  }

 private:
  // Set once and not reseated, so calls read the pointer without a lock.
  const std::shared_ptr<const hub::Hub> local_;
};

}  // namespace

std::shared_ptr<lan::Hub> PagesHub(std::shared_ptr<const hub::Hub> local) {
  return std::make_shared<Adapter>(std::move(local));
}

}  // namespace quarnel::pages
