// The commands `launch` and `service run`: the data directory's lock held for the children, and the
// launcher run over this program's own file with the control channel as its health check.
#include "app/launch.h"

#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <climits>

#include "app/data_dir_lock.h"
#include "app/program.h"
#include "app/status.h"
#include "base/file.h"
#include "base/sys_error.h"
#include "control/client.h"
#include "secret/secret.h"
#include "update/launcher.h"

namespace quarnel::app {
namespace {

base::Result<std::string> ownProgram() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return base::SysError("readlink /proc/self/exe", errno);
  return std::string(buf, static_cast<std::size_t>(n));
}

bool healthyWith(const control::Client& client, const base::Context& ctx,
                 const std::string& version) {
  boost::json::value doc;
  if (!client.Status(ctx, control::DecodeJson(&doc)).Ok() || !doc.is_object()) return false;
  const boost::json::object& o = doc.get_object();
  const auto text = [&](const char* key) {
    const boost::json::value* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  if (text("version") != version) return false;
  return text("phase") != kPhaseRunning || text("link") == "connected";
}

}  // namespace

base::Status Launch(const base::Context& ctx, const std::string& data_dir,
                    const std::string& control, std::shared_ptr<base::LogSink> output,
                    base::Logger log) {
  QUARNEL_ASSIGN_OR_RETURN(std::string self, ownProgram());
  QUARNEL_RETURN_IF_ERROR(base::MakeDirs(data_dir));
  QUARNEL_RETURN_IF_ERROR(secret::RestrictDir(data_dir));
  // Held for the children too: a second launcher, or a bridge started by hand, is refused.
  QUARNEL_ASSIGN_OR_RETURN(const DataDirLock lock, DataDirLock::Take(data_dir));
  const control::Client client = control::NewClient(control);
  update::Launcher launcher(update::LauncherOptions{
      .data_dir = data_dir,
      .installed = std::move(self),
      .installed_version = kVersion,
      .args = {"run", "--data-dir", data_dir, "--control", control},
      .healthy = [client](const base::Context& c,
                          const std::string& v) { return healthyWith(client, c, v); },
      .trial = kTrial,
      .output = std::move(output),
      .log = std::move(log),
  });
  launcher.Run(ctx);
  return base::OkStatus();
}

}  // namespace quarnel::app
