// A request body already held in memory, for a request the pages' side makes up itself.
#pragma once

#include <algorithm>
#include <string>

#include "http/server.h"

namespace quarnel::lan {

class HeldBody final : public http::Request::Body {
 public:
  explicit HeldBody(std::string bytes) : bytes_(std::move(bytes)) {}
  bool Pending() const override { return at_ < bytes_.size(); }
  base::Result<std::size_t> ReadSome(std::span<char> into) override {
    const std::size_t n = std::min(into.size(), bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, into.data());
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

}  // namespace quarnel::lan
