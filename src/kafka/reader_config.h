// Validation of the request reader's settings.
#pragma once

#include "config/config.h"
#include "domain/error.h"

namespace veltrane::kafka {

inline constexpr std::string_view kReaderTypeGroup = "group";
inline constexpr std::string_view kReaderTypeSingle = "single";
inline constexpr std::string_view kErrIncorrectReadType = "incorrect kafka read type";
inline constexpr std::string_view kErrEmptyTopic = "empty topic name";
inline constexpr std::string_view kErrEmptyGroup = "empty group";
inline constexpr std::string_view kErrEmptyHost = "empty host value";
inline constexpr std::string_view kErrNoHosts = "no hosts provided";
inline constexpr std::string_view kErrDialTimeout = "dial time out must have positive value";
inline constexpr std::string_view kErrMaxWait = "max wait time must have positive value";
inline constexpr std::string_view kErrCommitInterval =
    "commit interval must have non-negative value";
inline constexpr std::string_view kErrCommitTimeout = "commit timeout must have positive value";

// Returns a copy with topic, group and hosts trimmed, or the first failure in check order.
Expected<config::ReaderConfig> CheckGroupReaderConfig(const config::ReaderConfig& cfg);
// Topic and hosts trimmed; the group is passed on untouched.
Expected<config::ReaderConfig> CheckSingleReaderConfig(const config::ReaderConfig& cfg);
// The check of the configured reader_type (kErrIncorrectReadType for any other); a single reader
// that joins a group needs a usable commit period too.
Expected<config::ReaderConfig> CheckReaderConfig(const config::ReaderConfig& cfg);

}  // namespace veltrane::kafka
