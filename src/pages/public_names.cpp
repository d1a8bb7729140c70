// The public-name keeper as the pages' side's source of public-name certificates, and the
// server's challenge calls as the keeper's `Challenges`.
#include "base/version.h"
#include "pages/internal/server_challenges.h"
#include "pages/platform.h"
#include "publicname/keeper.h"
#include "uplink/refused.h"

namespace quarnel::pages {

namespace {

// A refusal of the server keeps its text and carries its status and retry time to the keeper.
base::Status keeperError(base::Status got) {
  if (got.Ok()) return got;
  if (const uplink::Refused* refused = base::As<uplink::Refused>(got.Err())) {
    return publicname::RefusedError(refused->status, refused->retry_after, got.Err());
  }
  // Other failures, such as a lost connection, go back unchanged, so the keeper finds no refusal
  // status or retry time in them.
  return got;
}

// Adapts the uplink's challenge calls to the keeper's interface. Both calls go through
// `keeperError`, so the keeper meets its own refusal type and not the uplink's.
class Server final : public publicname::Challenges {
 public:
  explicit Server(std::unique_ptr<uplink::Challenges> server) : server_(std::move(server)) {}
  base::Status Set(const base::Context& ctx, const std::string& label,
                   const std::string& value) override {
    return keeperError(server_->Set(ctx, label, value));
  }
  base::Status Clear(const base::Context& ctx) override { return keeperError(server_->Clear(ctx)); }

 private:
  const std::unique_ptr<uplink::Challenges> server_;
};

// Joins the keeper with the challenges it calls, so that both live as long as this object, and
// converts names between the uplink's, the keeper's and the pages' types.
class KeeperNames final : public PublicNames {
 public:
  KeeperNames(std::unique_ptr<publicname::Challenges> challenges,
              std::unique_ptr<publicname::Keeper> keeper)
      : challenges_(std::move(challenges)), keeper_(std::move(keeper)) {}

  std::shared_ptr<const http::Certificate> Certificate(std::string_view server_name) override {
    return keeper_->Certificate(server_name);
  }
  void WriteStatus(base::JsonWriter& w) override { keeper_->Status().Write(w); }
  void Want(const std::optional<uplink::PublicName>& name) override {
    // When the server gives no name this stays empty and the keeper is told all the same, so a
    // withdrawn name reaches it too.
    std::optional<publicname::Name> wanted;
    if (name) wanted = publicname::Name{name->label, name->zone, name->acme};
    keeper_->Want(base::Context::Background(), wanted);
  }
  std::optional<uplink::PublicNameCertificate> Held() override {
    const std::optional<publicname::HeldName> held = keeper_->Held();
    if (!held) return std::nullopt;
    return uplink::PublicNameCertificate{held->label, held->not_after};
  }
  lan::PublicName Name() override {
    auto [label, zone] = keeper_->Name();
    return {std::move(label), std::move(zone)};
  }
  void Run(const base::Context& ctx) override { keeper_->Run(ctx); }

 private:
  // Declared before the keeper, which was given a bare pointer to it: members are destroyed in
  // reverse order, so the keeper goes first.
  const std::unique_ptr<publicname::Challenges> challenges_;  // used by the keeper
  const std::unique_ptr<publicname::Keeper> keeper_;
};

}  // namespace

std::unique_ptr<publicname::Challenges> ServerChallenges(
    std::unique_ptr<uplink::Challenges> server) {
  return std::make_unique<Server>(std::move(server));
}

base::Result<std::shared_ptr<PublicNames>> OpenKeeperNames(const base::Context& ctx,
                                                           PublicNamesInputs in) {
  std::unique_ptr<publicname::Challenges> challenges = ServerChallenges(std::move(in.challenges));
  // The config carries only a bare pointer to the challenges. The object stays at the same address
  // when its owner moves into `KeeperNames` below, so the pointer remains valid; when opening
  // fails, the error is returned and the local owner frees it.
  publicname::Config config{.settings = &in.settings,
                            .challenges = challenges.get(),
                            .log = in.log,
                            .user_agent = std::string("quarnel/") + base::kVersion,
                            .on_change = std::move(in.on_change)};
  QUARNEL_ASSIGN_OR_RETURN(std::unique_ptr<publicname::Keeper> keeper,
                           publicname::Keeper::Open(ctx, std::move(config)));
  return std::shared_ptr<PublicNames>(
      std::make_shared<KeeperNames>(std::move(challenges), std::move(keeper)));
}

}  // namespace quarnel::pages
