// Reading the stored pairing back from the store's settings, its secrets opened, each missing or
// unreadable setting named.
#include "uplink/identity.h"

#include "secret/secret.h"

namespace quarnel::uplink {
namespace {

// One of the four keys: its value, "not set" when missing, or the read's error.
base::Result<Bytes> required(const base::Context& ctx, store::Settings& settings,
                             std::string_view key) {
  QUARNEL_ASSIGN_OR_RETURN(auto value, settings.Setting(ctx, key));
  if (!value) return base::Error("not set");
  return std::move(*value);
}

base::Result<Bytes> sealed(const base::Context& ctx, store::Settings& settings,
                           std::string_view key) {
  QUARNEL_ASSIGN_OR_RETURN(auto value, required(ctx, settings, key));
  return secret::Open(value);
}

}  // namespace

base::Result<std::optional<Identity>> LoadIdentity(const base::Context& ctx,
                                                   store::Settings& settings) {
  QUARNEL_ASSIGN_OR_RETURN(const auto origin, settings.Setting(ctx, kOriginKey));
  if (!origin) return std::optional<Identity>();

  Identity identity;
  identity.origin.assign(origin->begin(), origin->end());
  std::vector<base::Error> errors;
  // Each error under its key's name ("bridge.token: not set"), so that the lines say which
  // settings are missing or do not open here.
  auto collect = [&](std::string_view key, auto reader, auto& field) {
    const base::Result<Bytes> read = reader(ctx, settings, key);
    if (read.Ok()) {
      field.assign(read->begin(), read->end());
    } else {
      errors.push_back(base::Wrap(read.Err(), key));
    }
  };
  collect(kBridgeIDKey, required, identity.bridge_id);
  collect(kBridgeNameKey, required, identity.name);
  collect(kTokenKey, sealed, identity.device_token);
  collect(kKeyKey, sealed, identity.private_key);
  if (!errors.empty()) {
    const base::Error joined = base::Join(errors);
    return base::Error::WithPayload(
        "the stored pairing is incomplete or cannot be opened on this machine: " + joined.Text(),
        UnreadablePairingError{joined}, joined);
  }
  if (identity.private_key.size() != 64) {
    return base::Error("the stored pairing holds a key of the wrong size");
  }
  return std::optional<Identity>(std::move(identity));
}

}  // namespace quarnel::uplink
