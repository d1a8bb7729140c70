// The schema of bridge.db as the steps that build it: applied by the store (internal/schema.h),
// and read by the benchmarks that weigh the store against a bare file of the same shape.
// Constants; any thread.
#pragma once

#include <array>
#include <string_view>

namespace quarnel::store {

inline constexpr int kSchemaVersion = 6;

// The statements of each step: kSchemaSteps[0] is step 1.
extern const std::array<std::string_view, kSchemaVersion> kSchemaSteps;

}  // namespace quarnel::store
