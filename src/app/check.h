// The configuration check shared by `-check`, start-up and reload: everything the start would
// refuse of a configuration, found without opening a socket or reaching a server.
#pragma once

#include <string_view>

#include "config/config.h"
#include "domain/error.h"

namespace veltrane::app {

inline constexpr std::string_view kMsgConfigOK = "configuration OK";

Status CheckConfig(const config::Config& cfg);

// `-check`: CheckConfig, and the audit path opened for appending (nothing written, nothing left
// behind). A running service only drops records it cannot write; the check says so before.
Status CheckBeforeStart(const config::Config& cfg);

}  // namespace veltrane::app
