// The cloud mode: the platform API connection, the settings client, and the interactor's cloud
// mode with a client factory for organizations. Nothing is contacted here: the connection opens
// on first use.
#pragma once

#include "config/config.h"
#include "dlp/interactor.h"
#include "metrics/metrics.h"

namespace veltrane::app {

inline constexpr std::string_view kErrCreateCAPIConnection = "failed to create CAPI connection";
inline constexpr std::string_view kErrCreateCAPIClient = "failed to create CAPI client";
inline constexpr std::string_view kErrEnableCloudTemplates = "failed to enable cloud templates";

Status StartCloudMode(const config::Config& cfg, dlp::Interactor& it,
                      metrics::Metrics* metrics = nullptr, const log::Logger& logger = {});

}  // namespace veltrane::app
