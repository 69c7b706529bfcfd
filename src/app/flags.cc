/*
 * Parses the arguments in one pass from left to right and reports through the returned Flags,
 * without printing or exiting itself. A set exit_code tells the caller to stop and show the
 * output: 0 for help, 2 for a bad argument. The first of these ends the pass, so later arguments
 * are not looked at. Otherwise a repeated option overrides the earlier one, and the path starts
 * from the configured default.
 */
#include "app/flags.h"

#include <fmt/format.h>

#include "config/config.h"

namespace veltrane::app {
namespace {

constexpr std::string_view kEnvFlag = "env";
constexpr std::string_view kEnvUsage = "Config file path";
constexpr std::string_view kCheckFlag = "check";
constexpr std::string_view kCheckUsage =
    "Load and validate the config file, print the result and exit (0: valid, 1: not)";

std::string Usage(std::string_view program) {
  return fmt::format("Usage of {}:\n  -{}\n    \t{}\n  -{} string\n    \t{} (default \"{}\")\n",
                     program, kCheckFlag, kCheckUsage, kEnvFlag, kEnvUsage,
                     config::kDefaultConfigPath);
}

Flags Failure(std::string_view program, std::string_view message) {
  Flags f;
  f.exit_code = 2;
  f.output = std::string(message) + "\n" + Usage(program);
  return f;
}

}  // namespace

Flags ParseFlags(std::string_view program, std::span<const std::string_view> args) {
  Flags flags;
  flags.env_path = std::string(config::kDefaultConfigPath);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The first non-option argument, a lone "-" or a "--" ends the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    // One dash or two mean the same. A third stays at the front of the name, so ---env leaves
    // "-env" and is refused below as bad syntax.
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure(program, fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    // Only the first '=' splits, so -env=a=b gives the path "a=b". The optional keeps -env= (a
    // value that is empty) apart from -env (no value yet).
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      // A fresh Flags, so nothing parsed before the help option is carried into the result.
      Flags help;
      help.exit_code = 0;
      help.output = Usage(program);
      return help;
    }
    if (name == kCheckFlag) {
      // A boolean takes its value only as -check=value, never from the next argument.
      if (!value || *value == "true" || *value == "1" || *value == "t" || *value == "TRUE" ||
          *value == "True" || *value == "T") {
        flags.check = true;
      } else if (*value == "false" || *value == "0" || *value == "f" || *value == "FALSE" ||
                 *value == "False" || *value == "F") {
        flags.check = false;
      } else {
        return Failure(program, fmt::format("invalid boolean value \"{}\" for -{}: parse error",
                                            *value, name));
      }
      continue;
    }
    if (name != kEnvFlag) {
      return Failure(program, fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return Failure(program, fmt::format("flag needs an argument: -{}", name));
      }
      // Stepping i here keeps the value from being parsed as an option. It is taken even when it
      // starts with a dash: -env -check sets the path to "-check" and leaves check false.
      value = args[++i];
    }
    flags.env_path = std::string(*value);
  }
  return flags;
}

}  // namespace veltrane::app
