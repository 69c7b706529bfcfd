// The command line: -env (the configuration file) and -check (validate it and exit), with the
// usual single-dash option conventions (-env path, -env=path, --env path, -check,
// -check=false; -h and -help print the usage).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::app {

struct Flags {
  std::string env_path;
  bool check = false;  // load and validate the configuration, print the verdict, exit
  // Set when the process must end now: the text goes to standard error.
  std::optional<int> exit_code;
  std::string output;
};

Flags ParseFlags(std::string_view program, std::span<const std::string_view> args);

}  // namespace veltrane::app
