// Hearing the siblings' announcements, and keeping how far each one's sequence went.
#include <boost/json.hpp>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "peers/internal/addresses.h"
#include "peers/internal/reading.h"
#include "peers/internal/sib.h"

namespace quarnel::peers {

namespace {

constexpr char kHeardSetting[] = "peers.heard";
constexpr base::Duration kKeepSeqsEvery = std::chrono::seconds(30);
// One byte more than an announcement may have, so that a larger datagram is seen as such.
constexpr std::size_t kReadBuffer = kMaxAnnouncementBytes + 1;

}  // namespace

void Node::hearAnnouncements(const base::Context& ctx, const UdpSocket& udp) {
  std::vector<char> buffer(kReadBuffer);
  for (;;) {
    auto got = udp.Receive(buffer);
    if (!got.Ok()) {
      if (ctx.Done() || base::Is(got.Err(), ErrSocketClosed)) return;
      if (!ctx.SleepFor(std::chrono::milliseconds(10))) return;
      continue;
    }
    take(std::string_view(buffer.data(), got->size), got->source, now_(), steady_());
  }
}

void Node::take(std::string_view datagram, const std::string& source, base::TimePoint wall,
                base::TimePoint now) {
  // Only private IPv4 senders are heard, and a flood is dropped before anything is decoded.
  if (!addressOK(source)) return;
  if (!datagrams_.allow("all", now) || !sources_.allow(source, now)) return;
  receive(datagram, source, wall, now);
}

void Node::receive(std::string_view datagram, const std::string& source, base::TimePoint wall,
                   base::TimePoint now) {
  auto read = readAnnouncement(datagram, wall);
  const ReadAnnouncement* apart = nullptr;
  if (!read.Ok()) {
    if (!base::Is(read.Err(), errClockApart)) return;
    apart = base::As<ReadAnnouncement>(read.Err());
  }
  const Announcement& a = apart != nullptr ? apart->announcement : read->announcement;

  SibPtr s;
  {
    base::MutexLock lock(mu_);
    auto it = siblings_.find(a.bridge_id);
    if (it == siblings_.end()) return;
    s = it->second;
    // An old or replayed announcement is refused before any cryptography.
    if (s->seq_seen && s->last_seq >= a.seq) return;
  }
  if (apart != nullptr) {
    if (verifyAnnouncement(a, s->verifier.get())) {
      sayOnce("clock " + s->id,
              "a sibling's announcements are ignored: its clock and this PC's are more than 5 "
              "minutes apart; it is called over TCP instead",
              {{"sibling", nameOf(s)},
               {"apart", std::chrono::round<std::chrono::seconds>(apart->apart)}});
    }
    return;
  }
  if (!verifyAnnouncement(a, s->verifier.get())) return;
  std::vector<std::string> announced;
  for (const std::string& address : a.addresses) {
    if (addressOK(address)) announced.push_back(address);
  }

  bool newly = false;
  bool new_rev = false;
  std::string name;
  {
    base::MutexLock lock(mu_);
    auto it = siblings_.find(a.bridge_id);
    if (it == siblings_.end() || it->second != s) return;
    if (s->seq_seen && s->last_seq >= a.seq) return;
    s->last_seq = a.seq;
    s->seq_seen = true;
    seqs_dirty_ = true;
    newly = heard(*s, now, wall);
    s->source = source;
    s->announced = std::move(announced);
    s->announced_port = a.peer_port;
    s->announced_at = now;
    new_rev = a.rev != s->announced_rev || !s->pulled_once;
    s->announced_rev = a.rev;
    said_.erase("clock " + s->id);
    name = s->info.name;
  }
  if (newly) {
    log_.Info("a sibling is heard", {{"sibling", name}, {"at", source}});
    if (config_.changed) config_.changed();
  }
  if (new_rev) pokes_.Notify();
}

std::map<std::string, std::uint64_t>& Node::heardSeqsLocked() {
  if (heard_seqs_) return *heard_seqs_;
  heard_seqs_.emplace();
  auto stored = config_.settings->Setting(base::Context::Background(), kHeardSetting);
  if (!stored.Ok() || !*stored || (*stored)->empty()) return *heard_seqs_;
  const std::string_view text(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
  auto parsed = base::ParseJson(text);
  if (!parsed.Ok() || !parsed->is_object()) return *heard_seqs_;
  // What decodes before a value that does not is kept.
  for (const auto& [id, value] : parsed->get_object()) {
    if (value.is_uint64()) {
      (*heard_seqs_)[std::string(id)] = value.get_uint64();
    } else if (value.is_int64() && value.get_int64() >= 0) {
      (*heard_seqs_)[std::string(id)] = static_cast<std::uint64_t>(value.get_int64());
    } else {
      break;
    }
  }
  return *heard_seqs_;
}

void Node::keepSeqs(const base::Context& ctx, bool forced) {
  std::string text;
  {
    const base::TimePoint now = steady_();
    base::MutexLock lock(mu_);
    if (!seqs_dirty_ || (!forced && now - seqs_at_ < kKeepSeqsEvery)) return;
    std::map<std::string, std::uint64_t> table;
    for (const auto& [id, s] : siblings_) {
      if (s->seq_seen) table[id] = s->last_seq;
    }
    base::JsonWriter w;
    w.BeginObject();
    for (const auto& [id, seq] : table) w.Key(id).Uint(seq);
    w.EndObject();
    text = w.Take();
    heard_seqs_ = std::move(table);
    seqs_dirty_ = false;
    seqs_at_ = now;
  }
  base::Status kept = config_.settings->SetSettings(
      ctx.Detached(), {{kHeardSetting, base::Bytes(text.begin(), text.end())}});
  if (!kept.Ok()) {
    sayOnce("heard seqs",
            "how far the siblings' announcements went could not be written down; after a "
            "restart an old one may be taken for new for a few minutes",
            {{"error", kept.Err()}});
  }
}

}  // namespace quarnel::peers
