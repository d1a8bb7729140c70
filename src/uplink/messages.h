// The messages of the server's bridge API under "/api/bridge/v1/", as plain values.
//
// Each field is named after its JSON member in snake_case ("pollSeconds" is `poll_seconds`).
// Writers (`...JSON`) give compact JSON with the members in the order listed here and "<", ">" and
// "&" escaped; a member marked "left out when empty" is not written when it is empty, absent or
// false. Readers (`decodeInto`) follow the API's reading rule: an absent member and JSON null leave
// a field as it is, unknown members are ignored, a member of another type fails the whole message
// with a text that names the member and never quotes the answer. JSON that the bridge only carries
// is kept as the exact bytes it came as (`RawJSON`, empty when the member was absent).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/documents.h"

namespace quarnel::uplink {

// A member's JSON text exactly as received; empty when the member was absent.
using RawJSON = std::string;

struct Bridge {
  std::string id;
  std::string name;
  std::string store_id;
  std::string role;
};

// Body of pair.
struct PairRequest {
  std::string code;
  std::string public_key;  // the 32-byte Ed25519 public key, standard Base64 with padding
  std::string version;
  std::string platform;
};

// Answer of pair.
struct Paired {
  Bridge bridge;
  std::string device_token;
};

// Answer of session.
struct SessionAnswer {
  std::string access_token;
  std::int64_t expires_in = 0;  // seconds
  Bridge bridge;                // read and not used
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
  std::string serial_number;
};

// One element of the sync's "printers", read leniently: it never fails, and the first thing
// that could not be read, or that it has no id, is kept as `problem` (never sent).
struct Printer {
  std::string id;
  std::string name;
  std::string transport;
  std::string address;
  std::optional<PrinterSerial> serial;
  std::optional<PrinterBLE> ble;
  std::optional<PrinterUSB> usb;
  std::optional<bool> status_query;
  std::string problem;
};

// Answer of sync.
struct Synced {
  Bridge bridge;
  std::vector<Printer> printers;
  std::int64_t poll_seconds = 0;
  RawJSON lan;  // the settings for the shop's pages, read by the role that takes them
  RawJSON siblings;
  RawJSON public_name;
  RawJSON fiscal_offline;
  RawJSON fiscal_report;
};

struct PrinterState {
  std::string id;
  std::string reach;
  std::string paper;
  std::string cover;
};

struct PublicNameReport {
  std::string label;
  std::string not_after;  // RFC 3339, UTC, whole seconds, "Z"
};

struct LANPorts {
  std::optional<std::int64_t> http_port;        // null when there is none
  std::optional<std::int64_t> https_port;       // null when there is none
  std::string root_certificate;                 // DER in standard Base64; left out when empty
  std::optional<std::int64_t> peer_port;        // null when the node does not listen
  std::optional<PublicNameReport> public_name;  // left out when none
};

struct PeerReport {
  std::string id;
  bool reachable = false;
  std::string last_heard_at;  // left out when empty (never heard)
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
  std::string server_time;  // read and not used
  bool discover = false;
  std::optional<UpdateOffer> update;
};

struct Job {
  std::string id;
  std::string printer_id;
  std::int64_t seq = 0;
  std::string idempotency_key;
  std::string bytes_base64;
  std::int64_t attempt = 0;  // only logged
};

// Answer of jobs.
struct JobsAnswer {
  std::vector<Job> jobs;
  bool has_more = false;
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

// The server's block of order numbers, read into the store's record of it.
using NumberBlock = store::NumberBlock;

// Answer of documents.
struct DocumentsAnswer {
  std::string cursor;
  bool unchanged = false;  // read and not used
  std::string server_clock;
  std::optional<NumberBlock> number_block;
  std::map<std::string, RawJSON> documents;  // kind to its document; a null one as "null"
};

// One intent in the body of intents; members in this order.
struct IntentEnvelope {
  std::string idempotency_key;
  std::string kind;
  std::string order_id;                      // left out when empty
  std::string after_intent;                  // left out when empty
  std::vector<std::string> offline_printed;  // left out when empty
  std::string device_clock;                  // left out when empty
  std::string server_clock_seen;             // left out when empty
  std::string staff_user_id;                 // always written
  RawJSON payload;                           // always written, as the JSON it is
};

struct IntentResult {
  std::string idempotency_key;
  std::string outcome;
  std::string reason;
  std::string order_id;
  std::string order_number;
  std::string original_outcome;
  std::string error;
};

// Answer of intents.
struct IntentsAnswer {
  std::string server_clock;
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
