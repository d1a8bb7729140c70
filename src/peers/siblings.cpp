// Taking the server's list of siblings with the sequences kept for them, and lending their
// network printers.
#include "base/json_read.h"
#include "peers/internal/roster.h"

namespace quarnel::peers {

// Builds a new table next to the old one and swaps it in under `mu`, so no holder of the lock sees
// a half-made list. The kept sequences are loaded first because new records start from them.
void Roster::set(const std::vector<Sibling>& list) {
  loadKeptSeqs();
  const base::SteadyTime now = b_.steady();
  std::vector<std::string> added;
  std::vector<std::string> dropped;
  std::size_t taken = 0;
  {
    base::MutexLock lock(mu);
    std::map<std::string, SibPtr, std::less<>> table;
    std::vector<std::string> order;
    named_.clear();
    for (const Sibling& entry : list) {
      // Noted before any check, so an entry that is skipped below, for its key or for the cap,
      // still counts as named.
      if (!entry.id.empty()) named_.push_back(entry.id);
      if (entry.id.empty() || entry.id == b_.config.bridge_id || table.contains(entry.id) ||
          table.size() == kMaxSiblings) {
        continue;
      }
      auto key = entry.Key();
      if (!key.Ok()) continue;
      SibPtr record;
      // The same id with the same key keeps its record, and with it the client and the state apart
      // from `info`. A changed key needs a new record, since verifier and client are built from
      // the key.
      if (auto it = siblings_.find(entry.id);
          it != siblings_.end() && crypto::SameBytes(it->second->key, *key)) {
        record = it->second;
        state(record).info = entry;
      } else {
        auto verifier = crypto::Ed25519PublicKey(*key);
        if (!verifier.Ok()) continue;
        record = std::make_shared<Sib>(entry.id, *key, std::move(*verifier),
                                       std::make_shared<Client>(client_tls_, *key, b_.calls), entry,
                                       now);
        // Looked up by id alone, so a sibling that returns, or comes with another key, continues
        // from its kept sequence and not from none.
        if (auto seq = seqs.kept->find(entry.id); seq != seqs.kept->end()) {
          state(record).last_seq = seq->second;
          state(record).seq_seen = true;
        }
        added.push_back(entry.name);
      }
      table.emplace(entry.id, std::move(record));
      order.push_back(entry.id);
    }
    for (const auto& [id, old] : siblings_) {
      auto kept = table.find(id);
      // Compares the records, not just the ids: a sibling with a new key has its old client's idle
      // connections closed but is not reported as dropped.
      if (kept != table.end() && kept->second == old) continue;
      old->client->CloseIdle();
      if (kept == table.end()) dropped.push_back(state(old).info.name);
    }
    siblings_ = std::move(table);
    order_ = std::move(order);
    taken = order_.size();
  }
  if (!added.empty()) {
    b_.log.Info("this bridge knows its siblings in the shop",
                {{"added", added}, {"siblings", taken}});
  }
  if (!dropped.empty()) {
    b_.log.Warn(
        "a bridge is no longer this one's sibling; nothing more is taken from it, and its "
        "certificate is refused",
        {{"dropped", dropped}});
  }
  // Must come after the block above has released `mu`, which `lend` takes itself.
  lend();
  if ((!added.empty() || !dropped.empty()) && b_.config.changed) b_.config.changed();
}

namespace {

// The sequences "peers.heard" keeps; what decodes before a value that does not is kept.
std::map<std::string, std::uint64_t> readKeptSeqs(store::Settings& settings) {
  std::map<std::string, std::uint64_t> kept;
  auto stored = settings.Setting(base::Context::Background(), kHeardSetting);
  if (!stored.Ok() || !*stored || (*stored)->empty()) return kept;
  const std::string_view text(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
  auto parsed = base::ParseJson(text);
  if (!parsed.Ok() || !parsed->is_object()) return kept;
  for (const auto& [id, value] : parsed->get_object()) {
    // Boost.JSON holds a parsed integer as signed when it fits and as unsigned only above that
    // range, so both kinds are accepted.
    if (value.is_uint64()) {
      kept[std::string(id)] = value.get_uint64();
    } else if (value.is_int64() && value.get_int64() >= 0) {
      kept[std::string(id)] = static_cast<std::uint64_t>(value.get_int64());
    } else {
      break;
    }
  }
  return kept;
}

}  // namespace

void Roster::loadKeptSeqs() {
  {
    base::MutexLock lock(mu);
    // An empty map also counts as loaded, so a read that found nothing is not repeated.
    if (seqs.kept) return;
  }
  // Read outside the lock, so that a busy store holds up none of the records' readers (the
  // peer port's certificate checks among them). Two first lists read it twice, and what the
  // receiver wrote meanwhile is newer than either.
  std::map<std::string, std::uint64_t> kept = readKeptSeqs(*b_.config.settings);
  base::MutexLock lock(mu);
  // Checked again because another thread may have filled it while the lock was released; that map
  // stays.
  if (!seqs.kept) seqs.kept = std::move(kept);
}

void Roster::lend() {
  if (!b_.config.borrow) return;
  // Held through the call to `borrow`, so two threads cannot hand over their lists in the wrong
  // order. It also covers `lent_`, and is taken before `mu`.
  base::MutexLock lending(lend_mu_);
  std::vector<printers::Config> lent;
  std::set<std::string> standing_in;
  std::string fingerprint;
  {
    base::MutexLock lock(mu);
    for (const SibPtr& record : inOrder()) {
      const SibState& s = state(record);
      const bool stood_in = standsIn(s);
      for (const Printer& p : s.info.printers) {
        if (p.transport != "tcp") continue;
        printers::Config config;
        config.id = p.id;
        config.transport = "tcp";
        config.address = p.address;
        lent.push_back(std::move(config));
        if (stood_in) standing_in.insert(p.id);
        // The zero bytes keep neighbouring fields apart: without them id "ab" with address "c"
        // would look like "a" with "bc".
        fingerprint.append(p.id).append(1, '\0').append(p.address).append(1, '\0');
        fingerprint.append(stood_in ? "true" : "false").append(1, '\0');
      }
    }
  }
  // Called after each new list, but `borrow` hears of it only when an id, an address, the order or
  // the standing in has changed.
  if (fingerprint == lent_) return;
  lent_ = std::move(fingerprint);
  b_.config.borrow(lent, standing_in);
}

}  // namespace quarnel::peers
