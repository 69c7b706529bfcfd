// The configuration check shared by `-check`, start-up and reload: everything the start would
// refuse of a configuration, found without opening a socket or reaching a server.
#pragma once

#include <string_view>

#include "config/config.h"
#include "domain/error.h"

namespace veltrane::app {

inline constexpr std::string_view kMsgConfigOK = "configuration OK";

Status CheckConfig(const config::Config& cfg);

}  // namespace veltrane::app
