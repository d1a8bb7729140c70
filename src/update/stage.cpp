// Staging an offer: its signature checked, offers not newer than the running, installed and current
// versions or failed before dropped, its program file downloaded into the versions folder and
// recorded as pending.
#include "update/stage.h"

#include <filesystem>

#include "base/file.h"
#include "update/internal/download.h"
#include "update/internal/installed.h"
#include "update/internal/versions.h"
#include "update/manifest.h"
#include "update/state.h"

namespace quarnel::update {

const base::Error ErrNoUpdate("no update to apply");

base::Result<std::string> Stage(const base::Context& ctx, const std::string& data_dir,
                                const base::Bytes& manifest, std::string_view key,
                                const base::Bytes& signature, std::string_view platform,
                                std::string_view running) {
  QUARNEL_ASSIGN_OR_RETURN(const Manifest m, Verify(manifest, signature, key));
  QUARNEL_ASSIGN_OR_RETURN(State state, LoadState(data_dir));
  const std::string& v = m.version;
  if (v == running || v == state.pending || state.HasFailed(v)) return ErrNoUpdate;
  // A value that cannot be ranked (empty, or with a suffix) does not stop the offer.
  const std::string installed = installedSeen(data_dir);
  for (const std::string_view than :
       {running, std::string_view(installed), std::string_view(state.current)}) {
    const Comparison c = compareVersions(v, than);
    if (c.comparable && c.order <= 0) return ErrNoUpdate;
  }
  QUARNEL_ASSIGN_OR_RETURN(const Artifact build, m.For(platform));
  const std::string target = Executable(data_dir, v);
  QUARNEL_RETURN_IF_ERROR(base::MakeDirs(std::filesystem::path(target).parent_path().string()));
  if (base::Status got = download(ctx, build.url, build.sha256, build.size, target); !got.Ok()) {
    return base::Wrap(got.Err(), "version " + v);
  }
  state.pending = v;  // a version that waited is replaced; its folder stays
  QUARNEL_RETURN_IF_ERROR(SaveState(data_dir, state));
  return v;
}

}  // namespace quarnel::update
