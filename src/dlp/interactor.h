// The inspection interactor: the one entry point of the inspection core for every front end.
// Four simple operations always inspect through the local client (the configuration's endpoint);
// SendToInspection inspects through an organization's client (cloud mode) or, with the cloud mode
// off, the configuration's endpoint. Modes and clients are fixed after start-up.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/config.h"
#include "dlp/cache.h"
#include "dlp/client.h"
#include "dlp/fetch_pool.h"

namespace veltrane::dlp {

inline constexpr std::string_view kErrDisabledByConfiguration = "disabled by configuration";
inline constexpr std::string_view kErrCacheTTLZero = "cache TTL has zero value";
inline constexpr std::string_view kErrCreateRequest = "failed to create request";
inline constexpr std::string_view kErrSendToInspection = "failed to send to inspection";
inline constexpr std::string_view kErrGetCloudClient = "failed to get cloud client";
inline constexpr std::string_view kErrSettingsClient = "settings client error";
inline constexpr std::string_view kErrClientInit = "client init error";
inline constexpr std::string_view kErrCreateTemplate = "failed to create template from config";
inline constexpr std::string_view kErrCreateSettings =
    "failed to create ICAP client settings from config";
inline constexpr std::string_view kErrCreateClient = "failed to create ICAP client";

// A caller stopped waiting for its organization's settings.
inline constexpr std::string_view kErrContextDeadline = "context deadline exceeded";
inline constexpr std::string_view kErrContextCanceled = "context canceled";
inline constexpr std::string_view kErrFetchesQueued = "too many settings look-ups waiting";
// How long a failed settings fetch is remembered, and for how many organizations at most.
inline constexpr std::chrono::seconds kFailureMemory{1};
inline constexpr size_t kFailuresRemembered = 10000;

inline constexpr std::string_view kMetaClientIP = "client_ip";
inline constexpr std::string_view kMetaUserName = "user_name";
inline constexpr std::string_view kMetaFileName = "file_name";
inline constexpr std::string_view kFileContentType = "application/octet-stream";

// The operations the front ends call.
class Inspector {
 public:
  virtual ~Inspector() = default;
  virtual Expected<domain::Result> SendFileToFullInspection(
      const Context& ctx, std::string_view method, std::string_view url, std::string_view client_ip,
      std::string_view user_name, std::string_view file_name, std::string file) const = 0;
  virtual Expected<domain::Result> SendFileToFastInspection(
      const Context& ctx, std::string_view method, std::string_view url, std::string_view client_ip,
      std::string_view user_name, std::string_view file_name, std::string file) const = 0;
  virtual Expected<domain::Result> SendTextToFullInspection(
      const Context& ctx, std::string_view method, std::string_view url, std::string_view client_ip,
      std::string_view user_name, std::string text) const = 0;
  virtual Expected<domain::Result> SendTextToFastInspection(
      const Context& ctx, std::string_view method, std::string_view url, std::string_view client_ip,
      std::string_view user_name, std::string text) const = 0;
  virtual Expected<domain::Result> SendToInspection(const Context& ctx,
                                                    const domain::OrganizationID& org,
                                                    domain::Request req) const = 0;
};

// What the cloud mode reports to the service's metrics; each hook may be left empty.
struct CacheCounters {
  std::function<void()> hit;
  std::function<void()> miss;
  std::function<void()> platform_failure;
};

class Interactor final : public Inspector {
 public:
  explicit Interactor(config::ICAPConfig cfg);
  // Waits for settings fetches still running or queued.
  ~Interactor() override;
  Interactor(const Interactor&) = delete;
  Interactor& operator=(const Interactor&) = delete;

  void EnableLocal(std::shared_ptr<const Client> client);
  // `max_entries`: organizations' clients cached at most (0: kDefaultCacheMaxEntries); past it
  // the one used least recently goes.
  Status EnableCloud(std::shared_ptr<const SettingsClient> settings, ClientFactory factory,
                     std::chrono::nanoseconds ttl, int64_t max_entries = 0);
  // Before any call.
  void SetCacheCounters(CacheCounters counters) { counters_ = std::move(counters); }

  Expected<domain::Result> SendFileToFullInspection(
      const Context& ctx, std::string_view method, std::string_view url, std::string_view client_ip,
      std::string_view user_name, std::string_view file_name, std::string file) const override;
  Expected<domain::Result> SendFileToFastInspection(
      const Context& ctx, std::string_view method, std::string_view url, std::string_view client_ip,
      std::string_view user_name, std::string_view file_name, std::string file) const override;
  Expected<domain::Result> SendTextToFullInspection(const Context& ctx, std::string_view method,
                                                    std::string_view url,
                                                    std::string_view client_ip,
                                                    std::string_view user_name,
                                                    std::string text) const override;
  Expected<domain::Result> SendTextToFastInspection(const Context& ctx, std::string_view method,
                                                    std::string_view url,
                                                    std::string_view client_ip,
                                                    std::string_view user_name,
                                                    std::string text) const override;
  Expected<domain::Result> SendToInspection(const Context& ctx, const domain::OrganizationID& org,
                                            domain::Request req) const override;

  bool LocalEnabled() const { return local_enabled_; }
  bool CloudEnabled() const { return cloud_enabled_; }

 private:
  Expected<domain::Result> SendFile(const Context& ctx, std::string_view mode,
                                    std::string_view method, std::string_view url,
                                    std::string_view client_ip, std::string_view user_name,
                                    std::string_view file_name, std::string file) const;
  Expected<domain::Result> SendText(const Context& ctx, std::string_view mode,
                                    std::string_view method, std::string_view url,
                                    std::string_view client_ip, std::string_view user_name,
                                    std::string text) const;
  Expected<domain::Result> SendLocal(const Context& ctx, domain::Request req) const;
  Expected<std::shared_ptr<const Client>> ClientFor(const Context& ctx,
                                                    const domain::OrganizationID& org) const;
  Expected<std::shared_ptr<const Client>> FetchClient(const Context& ctx,
                                                      const domain::OrganizationID& org) const;
  using Flight = std::shared_future<Expected<std::shared_ptr<const Client>>>;
  // Queues a fetch of org's settings; call with flights_mu_ held. Fails at once when the queue
  // is full.
  Expected<Flight> StartFetch(const Context& ctx, const domain::OrganizationID& org) const;
  // Keeps a failed fetch's error for kFailureMemory; call with flights_mu_ held.
  void Remember(const std::string& org, const Error& error) const;

  config::ICAPConfig config_;
  bool local_enabled_ = false;
  std::shared_ptr<const Client> local_client_;
  bool cloud_enabled_ = false;
  std::shared_ptr<const SettingsClient> settings_client_;
  ClientFactory client_factory_;
  std::unique_ptr<ClientCache> cloud_clients_;
  CacheCounters counters_;
  // Fetches in progress: simultaneous misses for one organization share one platform call.
  mutable std::mutex flights_mu_;
  mutable std::map<std::string, Flight, std::less<>> flights_;
  // Organizations whose fetch failed lately, with the failure: asked again only after
  // kFailureMemory, so a storm of calls for an unknown organization costs one fetch per period.
  struct Failure {
    Error error;
    std::chrono::steady_clock::time_point until;
  };
  mutable std::map<std::string, Failure, std::less<>> failures_;  // under flights_mu_
  // Last: its destructor runs the fetches still queued while everything they use is alive.
  std::unique_ptr<FetchPool> fetches_;
};

}  // namespace veltrane::dlp
