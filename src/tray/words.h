// The tray's words in its two languages. The tables are constants, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::tray {

struct Words {
  // The action items' titles.
  std::string enable;
  std::string disable;
  std::string restart;
  // The state sentences.
  std::string not_running;
  std::string unpaired;
  std::string disabled;
  std::string rejected;
  std::string offline;
  std::string working;
  std::string starting;
  // The sentences with a part of their own.
  std::string (*printers_down)(std::int64_t count);
  std::string (*standing_in)(const std::vector<std::string>& names);
  std::string (*receipts)(std::int64_t numbers_left);
};

// The Greek table when `language`, lower-cased, begins with "el"; the English one for anything
// else, the empty text included.
const Words& For(std::string_view language);

// The user's first preferred language as a language name ("el-GR"), from the environment: the
// first entry of LANGUAGE, else the first of LC_ALL, LC_MESSAGES and LANG that is set, with its
// codeset and modifier cut ("el_GR.UTF-8" gives "el-GR"). Empty when none is set, and for the
// locales "C" and "POSIX", which name no language. `env` reads one variable (null: unset).
using EnvFn = const char* (*)(const char* name);
std::string language(EnvFn env);

}  // namespace quarnel::tray
