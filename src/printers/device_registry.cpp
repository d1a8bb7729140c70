// The process-wide registry of the printer ids and devices held by running queues, their keys (a
// device's address in one case of letters), and the signal a waiting queue learns from that they
// are free.
#include "printers/internal/device_registry.h"

#include <unicode/uchar.h>

#include "base/utf8.h"
#include "printers/tcp.h"

namespace quarnel::printers {
namespace {

// `s` with every character mapped by `map` (a simple case mapping); invalid bytes stay.
std::string mapCase(std::string_view s, UChar32 (*map)(UChar32)) {
  std::string out;
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    if (r.valid) {
      base::AppendRune(out, static_cast<char32_t>(map(static_cast<UChar32>(r.rune))));
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

}  // namespace

void DoneSignal::Fire() {
  {
    base::MutexLock lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::Fired() const {
  base::MutexLock lock(mu_);
  return fired_;
}

bool DoneSignal::WaitUntil(base::SteadyTime until) const {
  base::MutexLock lock(mu_);
  return cv_.wait_until(lock, until, [&]() REQUIRES(mu_) { return fired_; });
}

bool DoneSignal::Wait(const base::Context& ctx) const {
  base::MutexLock lock(mu_);
  return ctx.Wait(lock, cv_, [&]() REQUIRES(mu_) { return fired_; });
}

std::string printerKey(const std::string& id) { return std::string("printer") + '\0' + id; }

std::string deviceKey(const Config& c) {
  std::string address;
  if (c.transport == "tcp") {
    address = mapCase(NormalizeTCPAddress(c.address), u_tolower);
  } else if (c.transport == "serial") {
    address = mapCase(c.address, u_toupper);
  } else {
    address = mapCase(c.address, u_tolower);
  }
  return std::string("device") + '\0' + c.transport + '\0' + address;
}

DeviceRegistry& DeviceRegistry::Process() {
  // Never destroyed: a queue left behind may release its keys while the process exits.
  static DeviceRegistry* registry = new DeviceRegistry;
  return *registry;
}

std::shared_ptr<DoneSignal> DeviceRegistry::Hold(const std::vector<std::string>& keys,
                                                 const std::shared_ptr<DoneSignal>& done) {
  base::MutexLock lock(mu_);
  for (const std::string& key : keys) {
    auto it = held_.find(key);
    if (it != held_.end() && !it->second->Fired()) return it->second;
  }
  for (const std::string& key : keys) held_[key] = done;
  return nullptr;
}

void DeviceRegistry::Release(const std::vector<std::string>& keys,
                             const std::shared_ptr<DoneSignal>& done) {
  base::MutexLock lock(mu_);
  for (const std::string& key : keys) {
    auto it = held_.find(key);
    if (it != held_.end() && it->second == done) held_.erase(it);
  }
}

}  // namespace quarnel::printers
