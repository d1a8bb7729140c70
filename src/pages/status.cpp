// The "lan" part of the status document: the pages' side's state read under its lock, and written
// in the document's order.
#include "pages/pages.h"

namespace quarnel::pages {

// The fields guarded by mu_ are copied as one consistent set. The addresses, the readiness and the
// client count are read after the lock is released, so they may be slightly newer.
LANStatus Pages::Status() const {
  LANStatus s;
  {
    base::MutexLock lock(mu_);
    s.not_listening = not_listening_;
    s.not_listening_https = not_secure_;
    s.root_trusted = root_trusted_;
    s.root_trust = root_trust_;
    s.firewall = firewall_;
    s.console = origin_;
  }
  s.listening = plain_.Addr();
  s.listening_https = secure_.Addr();
  // A reason kept from an earlier attempt is dropped once the secure listener has an address.
  if (!s.listening_https.empty()) s.not_listening_https.clear();
  s.ready = api_ && api_->Ready();
  s.pages = hub_ ? hub_->Clients() : 0;
  if (public_) {
    // WriteStatus runs when the document is written, not here, through the lambda's own copy of
    // the pointer.
    s.public_name = [names = public_](base::JsonWriter& w) { names->WriteStatus(w); };
  }
  return s;
}

void WriteLANStatus(base::JsonWriter& w, const LANStatus& s) {
  // An empty string leaves out its key too, while the booleans and the count are written even when
  // false or 0.
  auto text = [&w](std::string_view key, const std::string& value) {
    if (!value.empty()) w.Key(key).String(value);
  };
  w.BeginObject();
  text("listening", s.listening);
  text("notListening", s.not_listening);
  text("listeningHttps", s.listening_https);
  if (s.listening_https.empty()) text("notListeningHttps", s.not_listening_https);
  w.Key("rootTrusted").Bool(s.root_trusted);
  text("rootTrust", s.root_trust);
  text("firewall", s.firewall);
  text("console", s.console);
  w.Key("ready").Bool(s.ready);
  w.Key("pages").Int(s.pages);
  if (s.public_name) {
    // The key is already out, so the callback must write exactly one value.
    w.Key("publicName");
    (*s.public_name)(w);
  }
  w.EndObject();
}

}  // namespace quarnel::pages
