// Headless Chromium for a browser test, with every folder it writes in one folder of the
// test's, removed with this object: its profile, its home (the certificates' database) and its
// TMPDIR. In its TMPDIR it makes a folder for its singleton's socket (org.chromium.Chromium.*)
// that only its own clean exit removes, and the tests end it with SIGKILL.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quarnel::testing {

class HeadlessChromium {
 public:
  // `home`: the HOME whose certificates' database Chromium reads; none, a folder of its own.
  explicit HeadlessChromium(std::optional<std::string> home = std::nullopt);
  // Ends what is left of the Chromium it started, then removes the folder. The browser's own
  // processes (renderers, network, GPU) outlive it for a moment when it was ended by SIGKILL,
  // and go on writing its profile meanwhile.
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // The program and its arguments that open `url` with `flags` besides the usual ones: "env",
  // the environment, "chromium", ..., `url`.
  std::vector<std::string> Command(const std::string& url,
                                   const std::vector<std::string>& flags = {}) const;

 private:
  TempDir dir_{"quarnel-chromium"};
  std::string home_;
};

}  // namespace quarnel::testing
