// The schema of bridge.db as the steps that build it: applied by the store (internal/schema.h),
// and read by the benchmarks that weigh the store against a bare file of the same shape.
// Constants; any thread.
//
// The file stays readable by the build an update goes back to. A new version runs on trial,
// and the launcher goes back to the previous build when the trial fails (no server link within
// it, a crash); that build refuses a file at a version above the one it knows, and every
// earlier build of this bridge knows 5. So a future change of the schema must leave going back
// after a failed trial working: an earlier build must still open the file and read every row
// in it. It adds nothing that build cannot read (no new state text, no column it must fill),
// and what the new build needs beside that (an index) is made outside the versioned steps,
// where an earlier build ignores it, rather than by a step that raises the version. The
// version 6 is spent: a build of this store raised files to it with an index for a ticket
// state "unanswered", and this store brings such a file back to 5 when it opens it.
#pragma once

#include <array>
#include <string_view>

namespace quarnel::store {

inline constexpr int kSchemaVersion = 5;

// The statements of each step: kSchemaSteps[0] is step 1.
extern const std::array<std::string_view, kSchemaVersion> kSchemaSteps;

}  // namespace quarnel::store
