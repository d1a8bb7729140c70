// What the end-to-end tests of the shop's pages share: a fake shop whose sync hands out the LAN
// secret (and, when asked, printers and the terms of offline receipts), a bridge paired with it
// whose pages' side listens on ports of its own with a trust folder of its own, its status
// document read through `quarnel status`, and pages holding grants signed with the test's secret.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "e2e/page.h"
#include "e2e/road.h"
#include "fakes/shop/fake_shop.h"

namespace quarnel::e2e {

inline constexpr char kShopPage[] = "https://shop.example";  // the origin of the shop's pages

// Terms of offline receipts as the server hands them out, with a block of 100 numbers of the
// series under the block id (JSON).
std::string ReceiptTerms(const std::string& series = "A",
                         const std::string& block_id = "0f8e2a52-7c1b-4f3a-9d6e-5b4c3a2b1c0d");

// What the fake shop's sync answer holds.
struct PagesSync {
  std::vector<ShopPrinter> printers{};
  bool receipts = false;  // the terms of offline receipts with a block of numbers
  int poll_seconds = 30;
};
std::string PagesSyncAnswer(const PagesSync& sync);

// The text at a dotted path of a JSON value ("lan.listening"): a text as it is, anything else
// as JSON; "" when the path leads nowhere.
std::string At(const boost::json::value& v, std::string_view path);

class PagesFixture : public ::testing::Test {
 protected:
  // Pairs the bridge with the shop and keeps the pairing's public key as the shop got it.
  void Pair(fakes::FakeShop& shop);
  // `quarnel run` with `extra` over the bridge's environment.
  std::unique_ptr<Process> Run(const Env& extra = {}) const { return bridge_.Run(extra); }

  // The status document; null when `quarnel status` did not give one.
  boost::json::value Status() const;
  // Waits until the status document satisfies `holds`.
  bool StatusHolds(const std::function<bool(const boost::json::value&)>& holds,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until the pages' side holds the LAN secret (`lan.ready`).
  bool WaitReady() const;

  // A page on the plain port (or the encrypted one, trusting `ca_pem`) whose grant names this
  // bridge and is shaped by `grant`.
  Page PlainPage(GrantFor grant = {}) const;
  Page SecurePage(const std::string& ca_pem, GrantFor grant = {}) const;

  Bridge bridge_;
  int http_port_ = bridge_.PagesPort();  // where pages reach it
  int https_port_ = bridge_.PagesSecurePort();
  base::Bytes public_key_;
};

}  // namespace quarnel::e2e
