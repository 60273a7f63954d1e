// SPDX-License-Identifier: Apache-2.0
// Command-line options with the familiar single-dash long form:
//   -mode host   -mode=host   --mode host   -delta   -delta=false
// Parsing stops at the first argument that is not an option (or after "--"); the rest
// stays available through Args(). A boolean option takes a value only after "=".
// -h and -help (when not defined) ask for the option list.
// Thread-safety: none; build and parse on one thread before starting workers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace tolvex {

// Returned by Parse when -h or -help was given.
inline const Error ErrHelp = Error::New("flag: help requested");

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each option writes into *p; *p is set to the default at once.
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void IntVar(int64_t* p, std::string name, int64_t def, std::string usage);
  void FloatVar(double* p, std::string name, double def, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);

  // Parses the arguments that follow the program name. Errors: ErrHelp, or a text such as
  // "flag provided but not defined: -x", "flag needs an argument: -fps",
  // "invalid value \"abc\" for flag -fps: parse error". Nothing is printed.
  Error Parse(const std::vector<std::string>& args);
  // Parse, then on failure print the error line (not for help) and Usage() to standard
  // error and end the process: status 0 for help, 2 otherwise.
  void ParseOrExit(const std::vector<std::string>& args);

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the option was given on the command line.
  bool IsSet(const std::string& name) const;
  // "Usage of <program>:" and one entry per option, sorted by name, with help text and
  // default (left out when it is the zero value).
  std::string Usage() const;

 private:
  enum class Kind { String, Int, Float, Bool };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    void* target;
    std::string defText;
    bool set = false;
  };
  Flag* find(const std::string& name);
  Error setValue(Flag& f, const std::string& value);
  // One option at args[i]; returns false with done when parsing ends there.
  Error parseOne(const std::vector<std::string>& args, size_t& i, bool& done);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tolvex
