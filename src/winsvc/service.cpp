#include "winsvc/service.h"

#include <iostream>

#include "base/file.h"
#include "logfile/logfile.h"

namespace quarnel::winsvc {

base::Status Install(ServiceManager& manager, const ServiceConfig& config) {
  if (base::Status c = manager.Connect(); !c.Ok()) {
    return base::Wrap(c.Err(), "connect to the service manager (root is needed)");
  }
  QUARNEL_ASSIGN_OR_RETURN(const bool installed, manager.Installed());
  if (installed)
    return base::Error(std::string("the service ") + kServiceName + " is already installed");
  if (base::Status c = manager.Create(config); !c.Ok()) {
    return base::Wrap(c.Err(), "create the service");
  }
  if (base::Status s = manager.Start(); !s.Ok()) return base::Wrap(s.Err(), "start the service");
  return base::OkStatus();
}

base::Status stop(ServiceManager& manager, StopWait wait) {
  if (base::Status s = manager.Stop(); !s.Ok()) return base::Wrap(s.Err(), "stop the service");
  const base::TimePoint deadline = base::Clock::now() + wait.limit;
  for (;;) {
    QUARNEL_ASSIGN_OR_RETURN(const ServiceState state, manager.State());
    if (state == ServiceState::kStopped) return base::OkStatus();
    if (base::Clock::now() >= deadline) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count();
      return base::Error("the service did not stop within " + std::to_string(seconds) + " seconds");
    }
    base::Context::Background().SleepFor(wait.every);
  }
}

base::Status Remove(ServiceManager& manager, const Cleanup& cleanup, StopWait wait) {
  if (base::Status c = manager.Connect(); !c.Ok()) {
    return base::Wrap(c.Err(), "connect to the service manager (root is needed)");
  }
  QUARNEL_ASSIGN_OR_RETURN(const bool installed, manager.Installed());
  if (installed) {
    QUARNEL_RETURN_IF_ERROR(stop(manager, wait));
    QUARNEL_RETURN_IF_ERROR(manager.Delete());
  }
  std::vector<base::Error> failed;
  if (cleanup.trust_store != nullptr) {
    if (base::Status s = lanca::Untrust(*cleanup.trust_store); !s.Ok()) failed.push_back(s.Err());
  }
  if (cleanup.firewall != nullptr) {
    // The firewall's program has a time limit of its own.
    if (base::Status s = cleanup.firewall->Remove(base::Context::Background()); !s.Ok()) {
      failed.push_back(s.Err());
    }
  }
  if (failed.empty()) return base::OkStatus();
  if (failed.size() == 1) return failed[0];
  return base::Join(failed);
}

int Execute(const base::Context& ctx, const std::string& data_dir, const std::string& control,
            const LaunchFn& launch) {
  // Without a log file the service runs on and logs to standard error, which the journal
  // keeps.
  std::shared_ptr<logfile::File> file;
  if (base::Status made = base::MakeDirs(data_dir); !made.Ok()) {
    std::cerr << "the service log cannot be made: " << made.Text() << "\n";
  } else {
    auto opened = logfile::File::Open(data_dir + "/bridge.log", logfile::kServiceMaxBytes,
                                      logfile::kServiceKeep);
    if (opened.Ok()) {
      file = std::move(opened).Value();
    } else {
      std::cerr << "the service log cannot be opened: " << opened.Err().Text() << "\n";
    }
  }
  std::shared_ptr<base::LogSink> sink = file ? logfile::Sink(file) : base::StderrSink();
  const base::Logger log(sink);
  const base::Status ended = launch(ctx, data_dir, control, file ? sink : nullptr, log);
  int code = 0;
  if (!ended.Ok()) {
    log.Error("the launcher stopped by itself", {{"error", ended.Err()}});
    code = 1;
  }
  if (file) (void)file->Close();
  return code;
}

}  // namespace quarnel::winsvc
