// The cores these tests run search for printers; none of them may sweep the network, since
// tests send traffic only to loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

class NetworkSearchOff : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("QUARNEL_NETWORK_SEARCH", "off", 1); }
};

[[maybe_unused]] ::testing::Environment* const kNetworkSearchOff =
    ::testing::AddGlobalTestEnvironment(new NetworkSearchOff);

}  // namespace
