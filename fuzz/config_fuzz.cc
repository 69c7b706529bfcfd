// The configuration loader on any YAML text and any values of the three environment overrides.
// Lines "#!env:", "#!kafka:" and "#!level:" (YAML comments) set YAML_CONFIG_ENV,
// YAML_CONFIG_KAFKA__ENABLED and YAML_CONFIG_LOGGER__LOG_LEVEL to the rest of the line; without
// such a line the variable is unset.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      "/tmp/veltrane-config-fuzz-" + std::to_string(::getpid()) + ".yaml";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  struct Var {
    std::string_view marker;
    const char* name;
  } vars[] = {{"#!env:", "YAML_CONFIG_ENV"},
              {"#!kafka:", "YAML_CONFIG_KAFKA__ENABLED"},
              {"#!level:", "YAML_CONFIG_LOGGER__LOG_LEVEL"}};
  for (const auto& v : vars) {
    ::unsetenv(v.name);
    for (size_t at = text.find(v.marker); at != std::string_view::npos;
         at = text.find(v.marker, at + 1)) {
      if (at != 0 && text[at - 1] != '\n') continue;
      const size_t start = at + v.marker.size();
      const size_t end = text.find('\n', start);
      const std::string value(
          text.substr(start, end == std::string_view::npos ? end : end - start));
      if (value.find('\0') == std::string::npos) ::setenv(v.name, value.c_str(), 1);
      break;
    }
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto cfg = veltrane::config::NewConfig(path);
  (void)cfg;
  return 0;
}
