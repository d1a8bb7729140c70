// Internal operations shared by the store's own files: the revision counters, settings and
// documents read or written in the caller's session, and emptying the write-ahead log.
//
// The table `counter` holds named revisions that only grow until a new pairing resets them:
// "intents" (intents and handed-out order numbers share it) and "documents". A counter that
// does not exist counts as 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "store/internal/sqlite.h"
#include "store/settings.h"

namespace quarnel::store {

// In the caller's transaction, adds 1 to the counter (creating it at 1) and answers the value
// now stored.
base::Result<std::int64_t> bump(Tx& tx, std::string_view name);

// In the caller's transaction, the counter's value; 0 when it is absent.
base::Result<std::int64_t> counterValue(Tx& tx, std::string_view name);

// The first column of the first row that `sql` answers for `key`, read in the caller's
// session; none when there is no such row.
base::Result<std::optional<Bytes>> bytesIn(Session& session, std::string_view sql,
                                           std::string_view key);

// A setting's value, or a document's body by kind, read in the caller's session; none when
// there is no such row.
base::Result<std::optional<Bytes>> settingIn(Session& session, std::string_view name);
base::Result<std::optional<Bytes>> documentIn(Session& session, std::string_view kind);

// SetSettings inside the caller's transaction; the first failing write ends it with its
// error.
base::Status setSettings(Tx& tx, const SettingMap& values);

// A truncating checkpoint of the write-ahead log, outside any transaction. A checkpoint that
// another connection keeps from finishing fails (SQLite reports it as done), so that nothing
// forgotten is reported gone while a copy stays in the log.
base::Status emptyLog(Session& session);

}  // namespace quarnel::store
