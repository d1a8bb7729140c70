#include "support/chromium.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace quarnel::testing {
namespace {

// The processes whose command line names one of `folders`: Chromium's own name its profile,
// and the crash handlers it starts name their database in its home.
std::vector<pid_t> processesNaming(const std::vector<std::string>& folders) {
  std::vector<pid_t> found;
  std::error_code failed;
  for (const auto& process : std::filesystem::directory_iterator("/proc", failed)) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that has ended shows none.
    const std::string command = ReadFile(process.path() / "cmdline");
    for (const std::string& folder : folders) {
      if (command.find(folder) == std::string::npos) continue;
      found.push_back(std::stoi(name));
      break;
    }
  }
  return found;
}

}  // namespace

HeadlessChromium::HeadlessChromium(std::optional<std::string> home)
    : home_(home ? std::move(*home) : dir_.File("home")) {
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(dir_.File("tmp"));
}

HeadlessChromium::~HeadlessChromium() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const std::vector<pid_t> left = processesNaming({dir_.Path().string() + "/", home_ + "/"});
    if (left.empty() || std::chrono::steady_clock::now() > until) return;
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    // Until they have ended: SIGKILL takes effect as each is next scheduled.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> HeadlessChromium::Command(const std::string& url,
                                                   const std::vector<std::string>& flags) const {
  std::vector<std::string> command = {"env",
                                      "HOME=" + home_,
                                      "TMPDIR=" + dir_.File("tmp"),
                                      "chromium",
                                      "--headless=new",
                                      "--disable-gpu",
                                      "--no-first-run",
                                      "--user-data-dir=" + dir_.File("profile")};
  // Chromium refuses to start as root inside its sandbox; any other user keeps it.
  if (::geteuid() == 0) command.push_back("--no-sandbox");
  command.insert(command.end(), flags.begin(), flags.end());
  command.push_back(url);
  return command;
}

}  // namespace quarnel::testing
