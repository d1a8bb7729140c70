// A trust store in memory for tests, with failures to inject: every call of a kind fails with
// the error the test sets for it, and a removal fails for the certificates listed.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "lanca/trust.h"

namespace quarnel::lanca::testing {

class FakeTrustStore final : public TrustStore {
 public:
  base::Result<std::vector<Bytes>> Held() override {
    if (held_error) return *held_error;
    return held;
  }
  base::Status Add(const Bytes& der) override {
    if (add_error) return *add_error;
    held.push_back(der);
    return base::OkStatus();
  }
  base::Status Remove(const Bytes& der) override {
    if (std::find(refuse_removing.begin(), refuse_removing.end(), der) != refuse_removing.end()) {
      return base::Error("access denied");
    }
    held.erase(std::remove(held.begin(), held.end(), der), held.end());
    return base::OkStatus();
  }
  void Changed() override { ++changes; }

  std::vector<Bytes> held;
  std::optional<base::Error> held_error;
  std::optional<base::Error> add_error;
  std::vector<Bytes> refuse_removing;
  int changes = 0;
};

}  // namespace quarnel::lanca::testing
