// The sandbox's stand-in for the part of a shop's server that hands a page its settings: on a
// loopback address it answers "/sandbox.json" (everything a page needs to call the sandbox's
// bridge, with a grant made for that request) and "/grant" (a new grant alone), both readable
// by pages of the allowed origins (CORS) and by any program on this PC.
//
// Made and closed on one thread; its answers are made on the server's connection threads,
// which only read what it was given.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "http/server.h"

namespace quarnel::e2e {

// Where the settings are served on 127.0.0.1 unless told otherwise: below the range of ports
// Linux hands out for outgoing connections (32768 to 60999), any of which a connection of any
// program, or its TIME-WAIT, may hold; and apart from the bridge's own ports (47610 and up).
inline constexpr int kSandboxSettingsPort = 27600;

// What a page is told, beside its grant.
struct SandboxPage {
  std::string bridge;            // "http://127.0.0.1:<port>": the bridge on this PC (way A)
  std::string bridge_encrypted;  // "https://127.0.0.1:<port>" (way B, once the root is trusted)
  // "http://<a private IPv4 address of this PC>:<port>" (way C, sealed); empty (null in the
  // JSON) when the PC has no such address.
  std::string bridge_sealed;
  std::string root;  // where the bridge's root certificate downloads from
  std::string bridge_id;
  std::string pairing_key;  // standard Base64 of the bridge's Ed25519 public key
  std::string printer_id;
  std::string staff;                 // the member of staff the grants name
  std::vector<std::string> origins;  // lower case, without a trailing "/"
  std::string folder;                // the sandbox's temporary folder
};

// A grant, and when it ends.
struct SandboxGrant {
  std::string grant;
  base::WallTime ends_at;
};

class SandboxSettings {
 public:
  // Serves on `listener`, bound before the rest of the sandbox starts so that a port that is
  // held stops it at once. Grants are signed with `lan_secret` (standard Base64, as the shop's
  // server sends it) and last `grant_for`.
  static base::Result<std::unique_ptr<SandboxSettings>> Start(http::Listener listener,
                                                              SandboxPage page,
                                                              std::string lan_secret,
                                                              std::chrono::seconds grant_for);
  ~SandboxSettings();
  SandboxSettings(const SandboxSettings&) = delete;
  SandboxSettings& operator=(const SandboxSettings&) = delete;

  // "http://127.0.0.1:<port>"
  const std::string& Origin() const { return origin_; }
  // A grant made now.
  SandboxGrant NewGrant() const;
  // The JSON of "/sandbox.json" and of "/grant", each with a grant made now.
  std::string SettingsJson() const;
  std::string GrantJson() const;

 private:
  SandboxSettings(SandboxPage page, std::string lan_secret, std::chrono::seconds grant_for);

  const SandboxPage page_;
  const std::string lan_secret_;
  const std::chrono::seconds grant_for_;
  std::string origin_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace quarnel::e2e
