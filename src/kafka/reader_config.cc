/*
 * Normalises and validates reader settings. The entry point picks the group or single check by
 * reader_type; each copies its input, lets shared helpers trim and test that copy in place, and
 * returns it, so the caller's object stays unchanged. The first failing test ends the check with
 * its error.
 */
#include "kafka/reader_config.h"

#include <chrono>

#include "domain/domain.h"

namespace veltrane::kafka {
namespace {

// Whole microseconds, truncated toward zero: "at least 1 µs" refuses 500 ns like 0.
bool BelowOneMicrosecond(config::Duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count() < 1;
}

Status CheckCommon(config::ReaderConfig& c) {
  c.topic = std::string(domain::TrimSpace(c.topic));
  if (c.topic.empty()) return Fail(std::string(kErrEmptyTopic));
  return {};
}

Status CheckConnection(config::ReaderConfig& c) {
  for (auto& h : c.hosts) {
    h = std::string(domain::TrimSpace(h));
    if (h.empty()) return Fail(std::string(kErrEmptyHost));
  }
  // An empty list passes the loop untouched, so it needs its own test: {"a", " "} fails with
  // kErrEmptyHost, {} with kErrNoHosts.
  if (c.hosts.empty()) return Fail(std::string(kErrNoHosts));
  if (BelowOneMicrosecond(c.dial_timeout)) return Fail(std::string(kErrDialTimeout));
  if (BelowOneMicrosecond(c.max_wait)) return Fail(std::string(kErrMaxWait));
  return {};
}

}  // namespace

Expected<config::ReaderConfig> CheckGroupReaderConfig(const config::ReaderConfig& cfg) {
  config::ReaderConfig c = cfg;
  if (auto st = CheckCommon(c); !st) return std::unexpected(st.error());
  c.group = std::string(domain::TrimSpace(c.group));
  if (c.group.empty()) return Fail(std::string(kErrEmptyGroup));
  if (auto st = CheckConnection(c); !st) return std::unexpected(st.error());
  // Zero is accepted here, unlike the timeouts, which need at least one whole microsecond.
  if (c.commit_interval.count() < 0) return Fail(std::string(kErrCommitInterval));
  if (BelowOneMicrosecond(c.commit_timeout)) return Fail(std::string(kErrCommitTimeout));
  return c;
}

Expected<config::ReaderConfig> CheckSingleReaderConfig(const config::ReaderConfig& cfg) {
  config::ReaderConfig c = cfg;
  if (auto st = CheckCommon(c); !st) return std::unexpected(st.error());
  if (auto st = CheckConnection(c); !st) return std::unexpected(st.error());
  return c;
}

Expected<config::ReaderConfig> CheckReaderConfig(const config::ReaderConfig& rc) {
  if (rc.reader_type == kReaderTypeGroup) return CheckGroupReaderConfig(rc);
  if (rc.reader_type != kReaderTypeSingle) return Fail(std::string(kErrIncorrectReadType));
  auto checked = CheckSingleReaderConfig(rc);
  // The result must be tested first, since a failed one holds no config to read. Without a group,
  // a negative interval is let through.
  if (checked && !checked->group.empty() && checked->commit_interval.count() < 0) {
    return Fail(std::string(kErrCommitInterval));
  }
  return checked;
}

}  // namespace veltrane::kafka
