// The messages of the server's bridge API under "/api/bridge/v1/", as plain values.
//
// Fields carry the JSON member names. Writers (`...JSON`) give compact JSON with the members in
// the order listed here and "<", ">" and "&" escaped; a member marked "left out when empty" is
// not written when it is empty, absent or false. Readers (`decodeInto`) follow the API's
// reading rule: an absent member and JSON null leave a field as it is, unknown members are
// ignored, a member of another type fails the whole message with a text that names the member
// and never quotes the answer. JSON that the bridge only carries is kept as the exact bytes it
// came as (`RawJSON`, empty when the member was absent).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/numbers.h"
#include "uplink/lan.h"

namespace quarnel::uplink {

// A member's JSON text exactly as received; empty when the member was absent.
using RawJSON = std::string;

struct Bridge {
  std::string id;
  std::string name;
  std::string storeId;
  std::string role;
};

// Body of pair.
struct PairRequest {
  std::string code;
  std::string publicKey;  // the 32-byte Ed25519 public key, standard Base64 with padding
  std::string version;
  std::string platform;
};

// Answer of pair.
struct Paired {
  Bridge bridge;
  std::string deviceToken;
};

// Answer of session.
struct SessionAnswer {
  std::string accessToken;
  std::int64_t expiresIn = 0;  // seconds
  Bridge bridge;               // read and not used
};

struct PrinterSerial {
  std::int64_t baud = 0;
  std::string parity;
  std::string flow;
};

struct PrinterBLE {
  std::string profile;
};

struct PrinterUSB {
  std::string serialNumber;
};

// One element of the sync's "printers", read leniently: it never fails, and the first thing
// that could not be read is kept as `Problem` (never sent).
struct Printer {
  std::string id;
  std::string name;
  std::string transport;
  std::string address;
  std::optional<PrinterSerial> serial;
  std::optional<PrinterBLE> ble;
  std::optional<PrinterUSB> usb;
  std::optional<bool> statusQuery;
  std::string Problem;
};

// Answer of sync.
struct Synced {
  Bridge bridge;
  std::vector<Printer> printers;
  std::int64_t pollSeconds = 0;
  std::optional<LAN> lan;  // none when absent or null; read by `readLAN`
  RawJSON siblings;
  RawJSON publicName;
  RawJSON fiscalOffline;
  RawJSON fiscalReport;
};

struct PrinterState {
  std::string id;
  std::string reach;
  std::string paper;
  std::string cover;
};

struct PublicNameReport {
  std::string label;
  std::string notAfter;  // RFC 3339, UTC, whole seconds, "Z"
};

struct LANPorts {
  std::optional<std::int64_t> httpPort;        // null when there is none
  std::optional<std::int64_t> httpsPort;       // null when there is none
  std::string rootCertificate;                 // DER in standard Base64; left out when empty
  std::optional<std::int64_t> peerPort;        // null when the node does not listen
  std::optional<PublicNameReport> publicName;  // left out when none
};

struct PeerReport {
  std::string id;
  bool reachable = false;
  std::string lastHeardAt;  // left out when empty (never heard)
};

// Body of heartbeat.
struct Heartbeat {
  std::string version;
  std::string platform;
  std::vector<std::string> addresses;            // never null
  std::vector<PrinterState> printers;            // never null
  std::optional<LANPorts> lan;                   // left out when absent
  std::optional<std::vector<PeerReport>> peers;  // left out when absent
};

struct UpdateOffer {
  std::string manifest;   // standard Base64
  std::string signature;  // standard Base64
};

// Answer of heartbeat.
struct HeartbeatAnswer {
  std::string serverTime;  // read and not used
  bool discover = false;
  std::optional<UpdateOffer> update;
};

struct Job {
  std::string id;
  std::string printerId;
  std::int64_t seq = 0;
  std::string idempotencyKey;
  std::string bytesBase64;
  std::int64_t attempt = 0;  // only logged
};

// Answer of jobs.
struct JobsAnswer {
  std::vector<Job> jobs;
  bool hasMore = false;
};

struct AckRequest {
  std::int64_t seq = 0;
};

// All three members are always written.
struct NackRequest {
  std::string error;
  bool retryable = false;
  bool uncertain = false;
};

// Answer of changes.
struct ChangesAnswer {
  std::string cursor;
  std::vector<std::string> changed;
};

struct ChallengeRequest {
  std::string value;
  std::string label;  // left out when empty
};

// Answer of documents.
struct DocumentsAnswer {
  std::string cursor;
  bool unchanged = false;  // read and not used
  std::string serverClock;
  std::optional<store::NumberBlock> numberBlock;
  std::map<std::string, RawJSON> documents;  // kind to its document; a null one as "null"
};

// One intent in the body of intents; members in this order.
struct IntentEnvelope {
  std::string idempotencyKey;
  std::string kind;
  std::string orderId;                      // left out when empty
  std::string afterIntent;                  // left out when empty
  std::vector<std::string> offlinePrinted;  // left out when empty
  std::string deviceClock;                  // left out when empty
  std::string serverClockSeen;              // left out when empty
  std::string staffUserId;                  // always written
  RawJSON payload;                          // always written, as the JSON it is
};

struct IntentResult {
  std::string idempotencyKey;
  std::string outcome;
  std::string reason;
  std::string orderId;
  std::string orderNumber;
  std::string originalOutcome;
  std::string error;
};

// Answer of intents.
struct IntentsAnswer {
  std::string serverClock;
  std::vector<IntentResult> results;
};

// The JSON bodies the bridge sends.
std::string PairRequestJSON(const PairRequest& m);
std::string HeartbeatJSON(const Heartbeat& m);
std::string AckRequestJSON(const AckRequest& m);
std::string NackRequestJSON(const NackRequest& m);
std::string ChallengeRequestJSON(const ChallengeRequest& m);
std::string IntentsRequestJSON(const std::vector<IntentEnvelope>& intents);

// Readers of the answers; `out` may be partly filled when they fail.
base::Status decodeInto(std::string_view body, Paired& out);
base::Status decodeInto(std::string_view body, SessionAnswer& out);
base::Status decodeInto(std::string_view body, Synced& out);
base::Status decodeInto(std::string_view body, HeartbeatAnswer& out);
base::Status decodeInto(std::string_view body, JobsAnswer& out);
base::Status decodeInto(std::string_view body, ChangesAnswer& out);
base::Status decodeInto(std::string_view body, DocumentsAnswer& out);
base::Status decodeInto(std::string_view body, IntentsAnswer& out);

// The id of the first job of a jobs answer that was cut short, when that id stands whole
// before the cut; empty when it does not (or is not text).
std::string firstJobID(std::string_view cut_body);

// The members "fiscalOffline" and "fiscalReport" of a sync answer alone, as received; both
// empty when the body is not a JSON object.
void fiscalMembers(std::string_view body, RawJSON& fiscal_offline, RawJSON& fiscal_report);

}  // namespace quarnel::uplink
