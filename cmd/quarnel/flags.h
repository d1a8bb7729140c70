// The command line's flags.
//
// A flag is written with one or two dashes, its value after a blank or after "=" ("--url x",
// "-url=x"; an empty value is a value). A boolean flag stands alone for true and takes a value
// only after "=". Parsing stops at the first word that is not a flag, or after "--"; the words
// left are `Args`. A flag that is not defined, a missing or bad value, or a malformed flag is
// written to the output with the flag list, and "-h" or "-help" (unless defined) asks for the
// flag list alone.
//
// A FlagSet is used from one thread. The references its definers give stay valid for its life.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"

namespace quarnel::cli {

class FlagSet {
 public:
  enum class Parsed { kOk, kHelp, kBad };

  // `name` heads the flag list ("Usage of <name>:"); complaints go to `out`.
  FlagSet(std::string name, std::ostream& out);

  std::string& String(const std::string& name, std::string value, std::string usage);
  bool& Bool(const std::string& name, bool value, std::string usage);
  std::int64_t& Int(const std::string& name, std::int64_t value, std::string usage);
  // Read as `base::ParseDuration` reads it: "20s", "1m30s", "300ms".
  base::Duration& Duration(const std::string& name, base::Duration value, std::string usage);

  // kHelp after "-h"/"-help" (the flag list was written); kBad after a complaint and the list.
  Parsed Parse(const std::vector<std::string>& args);
  // The words after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <name>:" and one entry per flag, sorted by name.
  void Usage() const;

 private:
  using Value = std::variant<std::string*, bool*, std::int64_t*, base::Duration*>;
  struct Flag {
    Value value;
    std::string usage;
    std::string default_text;  // empty: the zero value, not shown
  };
  template <typename T>
  T& define(const std::string& name, T value, std::string usage, std::string default_text);
  // One flag at args_[0]; false when parsing is over (`bad_` or `help_` says why, if not done).
  bool parseOne();
  bool fail(const std::string& complaint);
  static bool set(const Value& value, const std::string& text, std::string& why);

  std::string name_;
  std::ostream& out_;
  std::map<std::string, Flag> flags_;
  std::vector<std::shared_ptr<void>> storage_;  // the flags' values
  std::vector<std::string> args_;
  bool bad_ = false;
  bool help_ = false;
};

}  // namespace quarnel::cli
