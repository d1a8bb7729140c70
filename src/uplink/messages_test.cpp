#include "uplink/messages.h"

#include <gtest/gtest.h>

namespace quarnel::uplink {
namespace {

TEST(MessagesTest, HeartbeatMemberOrderAndOmissions) {
  Heartbeat hb;
  hb.version = "0.5.1";
  hb.platform = "linux/amd64";
  EXPECT_EQ(HeartbeatJSON(hb),
            R"({"version":"0.5.1","platform":"linux/amd64","addresses":[],"printers":[]})");

  hb.addresses = {"192.168.1.20"};
  hb.printers = {{"p<1>", "reachable", "ok", "closed"}};
  hb.lan = LANPorts{47611, std::nullopt, "AAEC", std::nullopt,
                    PublicNameReport{"shop-1", "2027-01-01T00:00:00Z"}};
  hb.peers = std::vector<PeerReport>{{"b2", true, "2026-12-15T10:00:00Z"}, {"b3", false, ""}};
  EXPECT_EQ(
      HeartbeatJSON(hb),
      R"({"version":"0.5.1","platform":"linux/amd64","addresses":["192.168.1.20"],)"
      R"("printers":[{"id":"p\u003c1\u003e","reach":"reachable","paper":"ok","cover":"closed"}],)"
      R"("lan":{"httpPort":47611,"httpsPort":null,"rootCertificate":"AAEC","peerPort":null,)"
      R"("publicName":{"label":"shop-1","notAfter":"2027-01-01T00:00:00Z"}},)"
      R"("peers":[{"id":"b2","reachable":true,"lastHeardAt":"2026-12-15T10:00:00Z"},)"
      R"({"id":"b3","reachable":false}]})");

  hb.lan = LANPorts{};
  hb.peers = std::vector<PeerReport>{};
  EXPECT_EQ(HeartbeatJSON(hb).substr(HeartbeatJSON(hb).find("\"lan\"")),
            R"("lan":{"httpPort":null,"httpsPort":null,"peerPort":null},"peers":[]})");
}

TEST(MessagesTest, SmallBodies) {
  EXPECT_EQ(
      PairRequestJSON({"ABCD-EFGH-JKLM", "a+b/c=", "0.5.1", "linux/amd64"}),
      R"({"code":"ABCD-EFGH-JKLM","publicKey":"a+b/c=","version":"0.5.1","platform":"linux/amd64"})");
  EXPECT_EQ(AckRequestJSON({42}), R"({"seq":42})");
  EXPECT_EQ(NackRequestJSON({}), R"({"error":"","retryable":false,"uncertain":false})");
  EXPECT_EQ(NackRequestJSON({"paper & cover", true, false}),
            R"({"error":"paper \u0026 cover","retryable":true,"uncertain":false})");
  EXPECT_EQ(ChallengeRequestJSON({"tok", ""}), R"({"value":"tok"})");
  EXPECT_EQ(ChallengeRequestJSON({"tok", "_acme"}), R"({"value":"tok","label":"_acme"})");
}

TEST(MessagesTest, IntentEnvelopes) {
  IntentEnvelope bare;
  bare.idempotency_key = "k1";
  bare.kind = "order.place";
  bare.payload = R"({"note":"<b> & c"})";
  IntentEnvelope full = bare;
  full.order_id = "o1";
  full.after_intent = "k0";
  full.offline_printed = {"p1", "p2"};
  full.device_clock = "2026-12-15T10:00:00Z";
  full.server_clock_seen = "c9";
  full.staff_user_id = "u7";
  // The payload goes out as the JSON it is, byte for byte.
  EXPECT_EQ(IntentsRequestJSON({bare, full}),
            R"({"intents":[{"idempotencyKey":"k1","kind":"order.place","staffUserId":"",)"
            R"("payload":{"note":"<b> & c"}},)"
            R"({"idempotencyKey":"k1","kind":"order.place","orderId":"o1","afterIntent":"k0",)"
            R"("offlinePrinted":["p1","p2"],"deviceClock":"2026-12-15T10:00:00Z",)"
            R"("serverClockSeen":"c9","staffUserId":"u7","payload":{"note":"<b> & c"}}]})");
}

TEST(MessagesTest, SyncAnswer) {
  const std::string body =
      R"({"bridge":{"id":"b1","name":"Front","storeId":"s1","role":"primary","x":1},)"
      R"("printers":[{"id":"p1","transport":"tcp","address":"10.0.0.5"},{"id":3}],)"
      R"("pollSeconds":45,"lan":{"secret":"short"},)"
      R"("siblings":[ {"id":"b2"} ],"publicName":null,)"
      R"("fiscalOffline":{"block":{"first":1, "last":9}},"fiscalReport":{"blockId":"f1","next":4}})";
  Synced s;
  ASSERT_TRUE(decodeInto(body, s).Ok());
  EXPECT_EQ(s.bridge.id, "b1");
  EXPECT_EQ(s.bridge.role, "primary");
  ASSERT_EQ(s.printers.size(), 2u);
  EXPECT_EQ(s.printers[0].address, "10.0.0.5");
  EXPECT_EQ(s.printers[1].problem, "its id is not text");
  EXPECT_EQ(s.poll_seconds, 45);
  // Carried members keep their bytes, inner white space included.
  EXPECT_EQ(s.lan, R"({"secret":"short"})");
  EXPECT_EQ(s.siblings, R"([ {"id":"b2"} ])");
  EXPECT_EQ(s.public_name, "null");
  EXPECT_EQ(s.fiscal_offline, R"({"block":{"first":1, "last":9}})");
  EXPECT_EQ(s.fiscal_report, R"({"blockId":"f1","next":4})");

  Synced none;
  ASSERT_TRUE(decodeInto(R"({"lan":null})", none).Ok());
  EXPECT_EQ(none.lan, "null");
  EXPECT_EQ(none.siblings, "");
}

TEST(MessagesTest, SyncAnswerThatCannotBeRead) {
  const std::string body = R"({"printers":{"id":"p1"},"fiscalOffline":{"a":1},"fiscalReport":7})";
  Synced s;
  auto status = decodeInto(body, s);
  ASSERT_FALSE(status.Ok());
  EXPECT_EQ(status.Text(), "printers is not a list");
  RawJSON offline, report;
  fiscalMembers(body, offline, report);
  EXPECT_EQ(offline, R"({"a":1})");
  EXPECT_EQ(report, "7");
  fiscalMembers("<html>", offline, report);
  EXPECT_EQ(offline, "");
  EXPECT_EQ(report, "");
}

TEST(MessagesTest, OtherAnswers) {
  JobsAnswer jobs;
  ASSERT_TRUE(
      decodeInto(R"({"jobs":[{"id":"j1","printerId":"p1","seq":9007199254740993,)"
                 R"("idempotencyKey":"k","bytesBase64":"G0A=","attempt":2}],"hasMore":true})",
                 jobs)
          .Ok());
  ASSERT_EQ(jobs.jobs.size(), 1u);
  EXPECT_EQ(jobs.jobs[0].seq, 9007199254740993);  // exact beyond a double's 53 bits
  EXPECT_TRUE(jobs.has_more);

  HeartbeatAnswer hb;
  ASSERT_TRUE(decodeInto(R"({"serverTime":"t","discover":true,"update":{"manifest":"bQ==",)"
                         R"("signature":"cw=="}})",
                         hb)
                  .Ok());
  EXPECT_TRUE(hb.discover);
  EXPECT_EQ(hb.update->signature, "cw==");

  DocumentsAnswer docs;
  ASSERT_TRUE(decodeInto(R"({"cursor":"c2","serverClock":"sc","numberBlock":{"blockId":"n1",)"
                         R"("prefix":"A","firstNumber":1,"lastNumber":99,"nextNumber":5},)"
                         R"("documents":{"menu":{"items":[ 1 ]},"hours":null}})",
                         docs)
                  .Ok());
  EXPECT_EQ(docs.number_block->last_number, 99);
  EXPECT_EQ(docs.documents.at("menu"), R"({"items":[ 1 ]})");
  EXPECT_EQ(docs.documents.at("hours"), "null");

  IntentsAnswer intents;
  ASSERT_TRUE(decodeInto(R"({"serverClock":"c","results":[{"idempotencyKey":"k1",)"
                         R"("outcome":"duplicate","originalOutcome":"applied","error":"e"},null]})",
                         intents)
                  .Ok());
  ASSERT_EQ(intents.results.size(), 2u);
  EXPECT_EQ(intents.results[0].original_outcome, "applied");
  EXPECT_EQ(intents.results[1].idempotency_key, "");

  ChangesAnswer changes;
  ASSERT_TRUE(decodeInto(R"({"cursor":"c","changed":["menu","hours"]})", changes).Ok());
  EXPECT_EQ(changes.changed, (std::vector<std::string>{"menu", "hours"}));
}

// A decoder's error names the member, never what the answer held: a secret must not reach
// the log through it.
TEST(MessagesTest, DecoderErrorsNeverQuoteTheAnswer) {
  const std::string secret = "dev-tok-SECRET-4242";
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {R"({"deviceToken":["dev-tok-SECRET-4242"]})", "deviceToken is not text"},
      {R"({"bridge":"dev-tok-SECRET-4242"})", "bridge is not an object"},
      {R"({"deviceToken":"dev-tok-SECRET-4242")", ""},
      {R"({"deviceToken":dev-tok-SECRET-4242})", ""},
      {"dev-tok-SECRET-4242", ""},
      {R"("dev-tok-SECRET-4242")", "it is not a JSON object"},
  };
  for (const auto& c : cases) {
    Paired p;
    auto status = decodeInto(c.body, p);
    ASSERT_FALSE(status.Ok()) << c.body;
    EXPECT_EQ(status.Text().find("SECRET"), std::string::npos) << status.Text();
    if (!c.want.empty()) {
      EXPECT_EQ(status.Text(), c.want);
    }
  }
  SessionAnswer s;
  EXPECT_EQ(decodeInto(R"({"expiresIn":"3600"})", s).Text(), "expiresIn is not a whole number");
  EXPECT_EQ(decodeInto(R"({"expiresIn":1e3})", s).Text(), "expiresIn is not a whole number");
  JobsAnswer j;
  EXPECT_EQ(decodeInto(R"({"jobs":[{"seq":1},"x"]})", j).Text(), "jobs[1] is not an object");
  EXPECT_EQ(decodeInto(R"({"jobs":[{"seq":true}]})", j).Text(),
            "jobs[0].seq is not a whole number");
}

TEST(MessagesTest, TheFirstJobsIdIsReadFromAnAnswerCutShort) {
  struct Case {
    std::string name;
    std::string cut;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"before the cut", R"({"jobs":[{"id":"j-1","printerId":"p","bytesBase64":"AAAA)", "j-1"},
      {"after the cut", R"({"jobs":[{"printerId":"p","bytesBase64":"AAAA)", ""},
      {"the id itself cut", R"({"jobs":[{"id":"j-)", ""},
      {"escaped", R"({"hasMore":true,"jobs":[{"\u0069d":"j\u002d2","bytesBase64":"AA)", "j-2"},
      {"a nested id is not the job's", R"({"jobs":[{"x":{"id":"no"},"id":"yes","b)", "yes"},
      {"not the first job's", R"({"jobs":[{"printerId":"p"},{"id":"j-2","bytesBase64":")", ""},
      {"a first job that is not an object", R"({"jobs":["j",{"id":"j-2","b)", ""},
      {"not text", R"({"jobs":[{"id":7,"bytesBase64":")", ""},
      {"a nested jobs list", R"({"x":{"jobs":[{"id":"no"}]},"jobs":[{"id":"yes","b)", "yes"},
      {"invalid before the id", R"({"jobs":[{"seq":tru,"id":"j-1","b)", ""},
      {"not an object", R"([{"jobs":[{"id":"j-1","b)", ""},
      {"whole", R"({"jobs":[{"id":"j-1"}],"hasMore":false})", "j-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstJobID(c.cut), c.id);
  }
}

}  // namespace
}  // namespace quarnel::uplink
