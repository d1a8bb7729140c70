// Taking the server's list of siblings.
#include "peers/internal/sib.h"

namespace quarnel::peers {

void Node::SetSiblings(const std::vector<Sibling>& list) {
  const base::TimePoint now = steady_();
  std::vector<std::string> added;
  std::vector<std::string> dropped;
  std::size_t taken = 0;
  {
    base::MutexLock lock(mu_);
    std::map<std::string, SibPtr, std::less<>> table;
    std::vector<std::string> order;
    for (const Sibling& entry : list) {
      if (entry.id.empty() || entry.id == config_.bridge_id || table.contains(entry.id) ||
          table.size() == kMaxSiblings) {
        continue;
      }
      auto key = entry.Key();
      if (!key.Ok()) continue;
      SibPtr record;
      if (auto it = siblings_.find(entry.id); it != siblings_.end() && crypto::SameBytes(it->second->key, *key)) {
        record = it->second;
        record->info = entry;
      } else {
        auto verifier = crypto::Ed25519PublicKey(*key);
        if (!verifier.Ok()) continue;
        record = std::make_shared<Sib>(entry.id, *key, std::move(*verifier),
                                       std::make_shared<Client>(client_tls_, *key), entry, now);
        const auto& seqs = heardSeqsLocked();
        if (auto seq = seqs.find(entry.id); seq != seqs.end()) {
          record->last_seq = seq->second;
          record->seq_seen = true;
        }
        added.push_back(entry.name);
      }
      table.emplace(entry.id, std::move(record));
      order.push_back(entry.id);
    }
    for (const auto& [id, old] : siblings_) {
      auto kept = table.find(id);
      if (kept != table.end() && kept->second == old) continue;
      old->client->CloseIdle();
      if (kept == table.end()) dropped.push_back(old->info.name);
    }
    siblings_ = std::move(table);
    order_ = std::move(order);
    taken = order_.size();
  }
  if (!added.empty()) {
    log_.Info("this bridge knows its siblings in the shop", {{"added", added}, {"siblings", taken}});
  }
  if (!dropped.empty()) {
    log_.Warn(
        "a bridge is no longer this one's sibling; nothing more is taken from it, and its "
        "certificate is refused",
        {{"dropped", dropped}});
  }
  lend();
  if ((!added.empty() || !dropped.empty()) && config_.changed) config_.changed();
}

void Node::lend() {
  if (!config_.borrow) return;
  base::MutexLock lending(lend_mu_);
  std::vector<printers::Config> lent;
  std::set<std::string> standing_in;
  std::string fingerprint;
  {
    base::MutexLock lock(mu_);
    for (const std::string& id : order_) {
      const Sib& s = *siblings_.at(id);
      const bool stood_in = s.standing || s.unreachable;
      for (const Printer& p : s.info.printers) {
        if (p.transport != "tcp") continue;
        printers::Config config;
        config.id = p.id;
        config.transport = "tcp";
        config.address = p.address;
        lent.push_back(std::move(config));
        if (stood_in) standing_in.insert(p.id);
        fingerprint.append(p.id).append(1, '\0').append(p.address).append(1, '\0');
        fingerprint.append(stood_in ? "true" : "false").append(1, '\0');
      }
    }
  }
  if (fingerprint == lent_) return;
  lent_ = std::move(fingerprint);
  config_.borrow(lent, standing_in);
}

}  // namespace quarnel::peers
