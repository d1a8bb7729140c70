/*
 * Sets up both sides of a page test: the JSON a fake shop answers a sync with, the pairing, and
 * pages that fit it. Pair has to run before a greeting is checked, because it fills public_key_.
 * The sync answer and the grants share kLanSecret and kShopPage, so the bridge can accept these
 * pages once WaitReady holds.
 */
#include "e2e/pages_fixture.h"

#include <boost/json.hpp>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "support/eventually.h"

namespace quarnel::e2e {
namespace {

using namespace std::chrono_literals;

}  // namespace

std::string ReceiptTerms(const std::string& series, const std::string& block_id) {
  // series and block_id are pasted in as they stand, so they must need no JSON escaping. With next
  // equal to first, all 100 numbers are still unused.
  return R"({"scope":"retail","provider":"rudiru-fuse","mode":"live",)"
         R"("qrPage":"https://qr.example/r","issuer":{"vat":"123456789",)"
         R"("name":"Cafe","taxOffice":"A' Athens","activity":"coffee",)"
         R"("lines":["Main street 1"]},"branch":0,"invoiceType":"11.1",)"
         R"("series":")" +
         series +
         R"(","userId":"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef",)"
         R"("block":{"blockId":")" +
         block_id +
         R"(",)"
         R"("first":1,"last":100,"next":1},"secret":)"
         R"("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!~"})";
}

std::string PagesSyncAnswer(const PagesSync& sync) {
  return SyncAnswer({.printers = sync.printers,
                     .poll_seconds = sync.poll_seconds,
                     .lan = LanMember(kLanSecret, {kShopPage}),
                     .fiscal_offline = sync.receipts ? ReceiptTerms() : "null"});
}

std::string At(const boost::json::value& v, std::string_view path) {
  const boost::json::value* at = &v;
  // Each turn takes one key off the path: "lan.ready" steps into lan, then ready, and a true there
  // comes back as "true". A missing key and an empty string both give "".
  while (!path.empty()) {
    const std::size_t dot = path.find('.');
    const std::string_view key = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (!at->is_object()) return "";
    at = at->as_object().if_contains(key);
    if (at == nullptr) return "";
  }
  return at->is_string() ? std::string(at->as_string()) : boost::json::serialize(*at);
}

void PagesFixture::Pair(fakes::FakeShop& shop) {
  // A failed ASSERT leaves only this method, so the caller runs on with public_key_ not set.
  const Ran paired = bridge_.Pair(shop.Origin());
  ASSERT_EQ(paired.code, 0) << paired.err;
  const std::vector<fakes::ShopRequest> asked = shop.Requests(fakes::ShopRoute::kPair);
  ASSERT_FALSE(asked.empty());
  auto key = PublicKeyOfPairing(asked.back().body);
  ASSERT_TRUE(key.Ok()) << key.Err().Text();
  public_key_ = *key;
}

boost::json::value PagesFixture::Status() const { return bridge_.StatusAt({}); }

bool PagesFixture::StatusHolds(const std::function<bool(const boost::json::value&)>& holds,
                               std::chrono::milliseconds timeout) const {
  // Status is read afresh for each try, 50 ms apart. It may be null, which holds must cope with;
  // At gives "" for it.
  return quarnel::testing::Eventually([&] { return holds(Status()); }, timeout, 50ms);
}

bool PagesFixture::WaitReady() const {
  return StatusHolds([](const boost::json::value& s) { return At(s, "lan.ready") == "true"; });
}

Page PagesFixture::PlainPage(GrantFor grant) const {
  // A bridge id already in the grant is kept, so a test can present a grant meant for another
  // bridge.
  if (grant.bridge_id.empty()) grant.bridge_id = kBridgeID;
  return Page({.base = "http://127.0.0.1:" + std::to_string(http_port_),
               .ca_pem = "",
               .grant = Grant(kLanSecret, grant),
               .origin = kShopPage});
}

Page PagesFixture::SecurePage(const std::string& ca_pem, GrantFor grant) const {
  if (grant.bridge_id.empty()) grant.bridge_id = kBridgeID;
  return Page({.base = "https://127.0.0.1:" + std::to_string(https_port_),
               .ca_pem = ca_pem,
               .grant = Grant(kLanSecret, grant),
               .origin = kShopPage});
}

}  // namespace quarnel::e2e
