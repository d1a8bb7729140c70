/*
 * Answers HTTP reads of the sandbox's settings and of single grants, signing a new grant for each
 * such read. Start puts the object on the heap, fills in its origin and only then starts the
 * server, whose handler calls back into the object for the JSON. Both JSON texts get their grant
 * from NewGrant, so its text and its stated end agree. What the handler reads is set before
 * serving begins and not changed afterwards, so there is no lock.
 */
#include "e2e/sandbox_settings.h"

#include <algorithm>
#include <cctype>

#include "base/json_writer.h"
#include "base/time_text.h"
#include "e2e/page.h"
#include "http/server.h"

namespace quarnel::e2e {
namespace {

// The unsigned char parameter matters: std::tolower is undefined for a negative char, and a
// request's Origin header may hold any byte.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

void writeGrant(base::JsonWriter& w, const SandboxGrant& g) {
  w.Key("grant").String(g.grant);
  w.Key("grantExpiresAt").String(base::FormatRfc3339Utc(g.ends_at, base::Fraction::kNone));
}

}  // namespace

SandboxSettings::SandboxSettings(SandboxPage page, std::string lan_secret,
                                 std::chrono::seconds grant_for)
    : page_(std::move(page)), lan_secret_(std::move(lan_secret)), grant_for_(grant_for) {}

SandboxSettings::~SandboxSettings() {
  // The server is null when Serve failed in Start and the half-made object is being destroyed.
  if (server_) (void)server_->Close(std::chrono::seconds(1));
}

base::Result<std::unique_ptr<SandboxSettings>> SandboxSettings::Start(
    http::Listener listener, SandboxPage page, std::string lan_secret,
    std::chrono::seconds grant_for) {
  std::unique_ptr<SandboxSettings> s(
      new SandboxSettings(std::move(page), std::move(lan_secret), grant_for));
  s->origin_ = "http://" + listener.Address();
  // The handler keeps this plain pointer; it stays good when the unique_ptr is returned, since
  // only the pointer moves, not the object.
  SandboxSettings* self = s.get();
  auto handler = [self](http::Request& req) {
    // Without a "?" find gives npos and substr keeps the whole target; "/grant?x=1" becomes
    // "/grant".
    const std::string path = req.Target().substr(0, req.Target().find('?'));
    http::Response answer;
    if (path == "/sandbox.json" || path == "/grant") {
      if (req.Method() == "GET" || req.Method() == "HEAD") {
        answer = http::Response::With(
            200, "application/json",
            (path == "/grant" ? self->GrantJson() : self->SettingsJson()) + "\n");
      } else if (req.Method() == "OPTIONS") {
        answer = http::Response::With(204, "application/json", "");
        answer.headers.Set("Access-Control-Allow-Methods", "GET");
      } else {
        answer = http::Response::With(
            405, "application/json",
            R"({"error":"method_not_allowed","message":"this is read with GET"})"
            "\n");
        answer.headers.Set("Allow", "GET, HEAD, OPTIONS");
      }
    } else {
      answer = http::Response::With(
          404, "application/json",
          R"({"error":"not_found","message":"the sandbox serves /sandbox.json and /grant"})"
          "\n");
    }
    answer.headers.Set("Cache-Control", "no-store");
    // Set for refused origins too, because the presence of the allow header below depends on the
    // request's Origin.
    answer.headers.Set("Vary", "Origin");
    const std::string& origin = req.Header().Get("Origin");
    const std::vector<std::string>& allowed = self->page_.origins;
    // Compared in lower case but echoed as it was sent. Another origin still gets the full answer,
    // only without this header, and its browser then keeps the body from the page.
    if (std::find(allowed.begin(), allowed.end(), lower(origin)) != allowed.end()) {
      answer.headers.Set("Access-Control-Allow-Origin", origin);
    }
    return answer;
  };
  QUARNEL_ASSIGN_OR_RETURN(s->server_, http::Server::Serve(std::move(listener), handler, {}));
  return s;
}

SandboxGrant SandboxSettings::NewGrant() const {
  SandboxGrant g;
  // Whole seconds, as the grant says its end.
  g.ends_at = std::chrono::floor<std::chrono::seconds>(base::WallClock::now() + grant_for_);
  g.grant = Grant(lan_secret_, {.bridge_id = page_.bridge_id, .staff = page_.staff}, g.ends_at);
  return g;
}

std::string SandboxSettings::SettingsJson() const {
  base::JsonWriter w({.indent = true});
  w.BeginObject();
  w.Key("bridge").String(page_.bridge);
  w.Key("bridgeEncrypted").String(page_.bridge_encrypted);
  w.Key("bridgeSealed");
  if (page_.bridge_sealed.empty()) {
    w.Null();
  } else {
    w.String(page_.bridge_sealed);
  }
  w.Key("root").String(page_.root);
  w.Key("bridgeId").String(page_.bridge_id);
  w.Key("pairingKey").String(page_.pairing_key);
  w.Key("printerId").String(page_.printer_id);
  w.Key("staff").String(page_.staff);
  // The keys above come out the same at each call; sandbox_test.cpp compares the printed and the
  // served text up to "grant".
  writeGrant(w, NewGrant());
  w.Key("newGrant").String(origin_ + "/grant");
  w.Key("settings").String(origin_ + "/sandbox.json");
  w.Key("origins").BeginArray();
  for (const std::string& o : page_.origins) w.String(o);
  w.EndArray();
  w.Key("folder").String(page_.folder);
  w.EndObject();
  return w.Take();
}

std::string SandboxSettings::GrantJson() const {
  base::JsonWriter w;
  w.BeginObject();
  writeGrant(w, NewGrant());
  w.EndObject();
  return w.Take();
}

}  // namespace quarnel::e2e
