// Pairing with a shop: a new Ed25519 key, the pairing code exchanged for an identity, the settings
// that replace an earlier pairing, and unsent receipts written to an export file first.
#include "uplink/pairing.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/json_writer.h"
#include "base/time_text.h"
#include "crypto/ed25519.h"
#include "secret/secret.h"
#include "uplink/api.h"
#include "uplink/lan.h"

namespace quarnel::uplink {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The settings a new pairing writes: the identity, and the empty state of everything that
// belonged to the server of an earlier pairing.
base::Result<SettingsMap> pairingSettings(const API& api, const Paired& paired,
                                          const Bytes& sealed_token, const Bytes& sealed_key,
                                          const SettingsMap& forget) {
  QUARNEL_ASSIGN_OR_RETURN(SettingsMap values, lanSettings(LAN()));
  values.insert(forget.begin(), forget.end());
  values[kOriginKey] = bytesOf(api.Base());
  values[kBridgeIDKey] = bytesOf(paired.bridge.id);
  values[kBridgeNameKey] = bytesOf(paired.bridge.name);
  values[kTokenKey] = sealed_token;
  values[kKeyKey] = sealed_key;
  for (const char* key : {"printers.list", "siblings.list", "documents.cursor"}) {
    values[key] = Bytes();
  }
  return values;
}

base::Result<Identity> pair(const base::Context& ctx, const PairingRoles& roles,
                            const std::string& address, const std::string& code,
                            const std::string& version, const std::string& platform) {
  QUARNEL_ASSIGN_OR_RETURN(const API api, NewAPI(address));
  QUARNEL_ASSIGN_OR_RETURN(const Bytes key, crypto::NewPairingKey());
  const std::string public_key =
      base::Base64Encode(std::span<const std::uint8_t>(key.data() + 32, 32), base::Base64::kStd);
  QUARNEL_ASSIGN_OR_RETURN(const Paired paired, api.Pair(ctx, code, public_key, version, platform));
  if (paired.bridge.id.empty() || paired.device_token.empty()) {
    return base::Error("the API accepted the code but its answer names no bridge");
  }
  QUARNEL_ASSIGN_OR_RETURN(const Bytes sealed_token, secret::Seal(bytesOf(paired.device_token)));
  QUARNEL_ASSIGN_OR_RETURN(const Bytes sealed_key, secret::Seal(key));
  QUARNEL_ASSIGN_OR_RETURN(const SettingsMap values,
                           pairingSettings(api, paired, sealed_token, sealed_key, roles.forget));
  base::Status stored = roles.forgetter != nullptr ? roles.forgetter->ForgetPairing(ctx, values)
                                                   : roles.settings.SetSettings(ctx, values);
  if (!stored.Ok()) {
    return base::Wrap(stored.Err(),
                      "paired, but the pairing could not be stored; ask the "
                      "console for a new code");
  }
  return Identity{api.Base(), paired.bridge.id, paired.bridge.name, paired.device_token, key};
}

}  // namespace

std::string UnsentReceiptsText(std::int64_t count) {
  if (count == 1) {
    return "This PC holds 1 receipt not yet sent to the system. Let it reach the internet so it "
           "can send it, then pair again.";
  }
  return fmt::format(
      "This PC holds {} receipts not yet sent to the system. Let it reach the internet so it can "
      "send them, then pair again.",
      count);
}

base::Status exportReceipts(const std::string& path, const std::vector<store::Intent>& receipts) {
  // What a person reads and keeps: indented, with "<", ">" and "&" as they are.
  base::JsonWriter w({.escape_html = false, .indent = true});
  w.BeginObject();
  w.Key("kind").String("receipt.issued");
  w.Key("receipts").BeginArray();
  for (const store::Intent& r : receipts) {
    w.BeginObject();
    w.Key("idempotencyKey").String(r.key);
    w.Key("bridgeId").String(r.bridge_id);
    if (!r.origin.empty()) w.Key("origin").String(r.origin);
    if (!r.order_id.empty()) w.Key("orderId").String(r.order_id);
    if (!r.after_intent.empty()) w.Key("afterIntent").String(r.after_intent);
    w.Key("staffUserId").String(r.staff_user_id);
    w.Key("recordedAt").String(base::FormatRfc3339Utc(r.recorded_at, base::Fraction::kNanos));
    w.Key("state").String(r.state);
    w.Key("payload");
    if (r.payload.empty()) {
      w.Null();
    } else {
      w.Raw(std::string_view(reinterpret_cast<const char*>(r.payload.data()), r.payload.size()));
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return base::WriteNewFile(path, w.Take() + "\n", 0600);
}

PairOutcome PairWith(const base::Context& ctx, const PairingRoles& roles,
                     const std::string& address, const std::string& code,
                     const std::string& version, const std::string& platform,
                     const std::string& export_path) {
  std::int64_t exported = 0;
  if (roles.unsent != nullptr) {
    auto receipts = roles.unsent->UnsentReceipts(ctx);
    if (!receipts.Ok()) {
      return {base::Wrap(receipts.Err(),
                         "could not count the receipts not yet sent; nothing "
                         "was paired"),
              0};
    }
    const auto count = static_cast<std::int64_t>(receipts->size());
    if (count > 0 && export_path.empty()) {
      return {base::Error::WithPayload(UnsentReceiptsText(count), UnsentReceiptsError{count}), 0};
    }
    if (count > 0) {
      if (base::Status written = exportReceipts(export_path, *receipts); !written.Ok()) {
        return {base::Wrap(written.Err(), "the receipts not yet sent could not be written to " +
                                              export_path + "; nothing was paired"),
                0};
      }
      exported = count;
    }
  }
  return {pair(ctx, roles, address, code, version, platform), exported};
}

}  // namespace quarnel::uplink
