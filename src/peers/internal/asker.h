// The receipt questions: asking the heard siblings whether one of them issued a receipt under a
// page's key already, before the fiscal keeper numbers one of its own (Node::AskReceipt).
//
// Thread-safety: any thread, several questions at once; no state of its own but when it last
// said that a page's call ended. The basics, the roster and the calls must outlive it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "lan/ended_calls.h"
#include "peers/internal/basics.h"
#include "peers/internal/calls.h"
#include "peers/internal/roster.h"

namespace quarnel::peers {

class Asker {
 public:
  Asker(const Basics& basics, Roster& roster, Calls& calls)
      : b_(basics), roster_(roster), calls_(calls), ended_(basics.steady, basics.log) {}

  std::optional<base::Bytes> ask(const base::Context& ctx, std::string_view key)
      EXCLUDES(roster_.mu);

 private:
  // The heard siblings, in list order.
  std::vector<SibPtr> whom() EXCLUDES(roster_.mu);
  // One sibling's answer: its payload, or none.
  std::optional<base::Bytes> askOne(const base::Context& ctx, const SibPtr& s,
                                    const std::string& path) EXCLUDES(roster_.mu);

  const Basics& b_;
  Roster& roster_;
  Calls& calls_;
  const lan::EndedCalls ended_;
};

}  // namespace quarnel::peers
