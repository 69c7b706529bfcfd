/*
 * Builds inspection requests and sends them through a client, which in cloud mode is looked up per
 * organization: first in the cache, then among the fetches in progress, then among the remembered
 * failures, and last by a new fetch on the pool. Flights and failures share one mutex. The task
 * that ends a fetch fills the cache or records the failure before it wakes the waiters. The
 * enabling calls write plain fields that the operations read without a lock, so they must come
 * before the first operation.
 */
#include "dlp/interactor.h"

#include <fmt/format.h>

namespace veltrane::dlp {
namespace {

std::unexpected<Error> Disabled() {
  return Fail(std::string(kErrDisabledByConfiguration), ErrorKind::kDisabledByConfiguration);
}

}  // namespace

Interactor::Interactor(config::ICAPConfig cfg) : config_(std::move(cfg)) {}

void Interactor::EnableLocal(std::shared_ptr<const Client> client) {
  local_client_ = std::move(client);
  local_enabled_ = true;
}

Status Interactor::EnableCloud(std::shared_ptr<const SettingsClient> settings,
                               ClientFactory factory, std::chrono::nanoseconds ttl,
                               int64_t max_entries) {
  // The cast truncates, so 999 us becomes 0 ms and is refused. This comes before any field is set,
  // so a refusal leaves the cloud mode as it was.
  if (std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count() <= 0) {
    return Fail(std::string(kErrCacheTTLZero), ErrorKind::kCacheTTLZero);
  }
  // A negative limit takes the default too, which also keeps the cast to size_t from wrapping.
  cloud_clients_ = std::make_unique<ClientCache>(
      ttl, max_entries > 0 ? static_cast<size_t>(max_entries) : kDefaultCacheMaxEntries);
  fetches_ = std::make_unique<FetchPool>(kFetchThreads, kFetchQueue);
  settings_client_ = std::move(settings);
  client_factory_ = std::move(factory);
  cloud_enabled_ = true;
  return {};
}

Expected<domain::Result> Interactor::SendLocal(const Context& ctx, domain::Request req) const {
  auto result = local_client_->SendToInspection(ctx, std::move(req));
  if (!result) return std::unexpected(Error::Wrap(kErrSendToInspection, result.error()));
  return result;
}

Expected<domain::Result> Interactor::SendFile(const Context& ctx, std::string_view mode,
                                              std::string_view method, std::string_view url,
                                              std::string_view client_ip,
                                              std::string_view user_name,
                                              std::string_view file_name, std::string file) const {
  // Checked before the request is built: the caller gets the disabled error even with invalid
  // arguments, and local_client_ is not touched while unset.
  if (!local_enabled_) return Disabled();
  // Must be read before the move below empties the string.
  const auto length = static_cast<int64_t>(file.size());
  std::unique_ptr<domain::ContentStream> content =
      std::make_unique<domain::MemoryStream>(std::move(file));
  auto req = domain::NewFileRequest(method, url, domain::Mode(mode), content, length,
                                    kFileContentType, std::string(file_name));
  if (!req) return std::unexpected(Error::Wrap(kErrCreateRequest, req.error()));
  req->AddMetadata(std::string(kMetaClientIP), std::string(client_ip));
  req->AddMetadata(std::string(kMetaUserName), std::string(user_name));
  req->AddMetadata(std::string(kMetaFileName), std::string(file_name));
  return SendLocal(ctx, std::move(*req));
}

Expected<domain::Result> Interactor::SendText(const Context& ctx, std::string_view mode,
                                              std::string_view method, std::string_view url,
                                              std::string_view client_ip,
                                              std::string_view user_name, std::string text) const {
  if (!local_enabled_) return Disabled();
  auto req = domain::NewTextRequest(method, url, domain::Mode(mode), std::move(text));
  if (!req) return std::unexpected(Error::Wrap(kErrCreateRequest, req.error()));
  req->AddMetadata(std::string(kMetaClientIP), std::string(client_ip));
  req->AddMetadata(std::string(kMetaUserName), std::string(user_name));
  return SendLocal(ctx, std::move(*req));
}

Expected<domain::Result> Interactor::SendFileToFullInspection(
    const Context& ctx, std::string_view method, std::string_view url, std::string_view client_ip,
    std::string_view user_name, std::string_view file_name, std::string file) const {
  return SendFile(ctx, domain::kModeFull, method, url, client_ip, user_name, file_name,
                  std::move(file));
}

Expected<domain::Result> Interactor::SendFileToFastInspection(
    const Context& ctx, std::string_view method, std::string_view url, std::string_view client_ip,
    std::string_view user_name, std::string_view file_name, std::string file) const {
  return SendFile(ctx, domain::kModeFast, method, url, client_ip, user_name, file_name,
                  std::move(file));
}

Expected<domain::Result> Interactor::SendTextToFullInspection(
    const Context& ctx, std::string_view method, std::string_view url, std::string_view client_ip,
    std::string_view user_name, std::string text) const {
  return SendText(ctx, domain::kModeFull, method, url, client_ip, user_name, std::move(text));
}

Expected<domain::Result> Interactor::SendTextToFastInspection(
    const Context& ctx, std::string_view method, std::string_view url, std::string_view client_ip,
    std::string_view user_name, std::string text) const {
  return SendText(ctx, domain::kModeFast, method, url, client_ip, user_name, std::move(text));
}

Expected<std::shared_ptr<const Client>> Interactor::ClientFor(
    const Context& ctx, const domain::OrganizationID& org) const {
  if (!cloud_enabled_) {
    // The local client was built from the same (immutable, validated) configuration: reusing it
    // gives the same result as building one per call, without a new TLS key each time.
    return local_client_;
  }
  // A hit takes no part in the flight bookkeeping and does not touch flights_mu_.
  if (auto cached = cloud_clients_->Get(org.String())) {
    if (counters_.hit) counters_.hit();
    return cached;
  }
  // Counts each call that found no cached client, including those that then join a running fetch
  // or get a remembered failure, so misses can exceed platform calls.
  if (counters_.miss) counters_.miss();

  Flight flight;
  {
    std::lock_guard lock(flights_mu_);
    auto it = flights_.find(org.String());
    if (it != flights_.end()) {
      // A copy of the shared future: it stays valid after the task erases the map entry.
      flight = it->second;
    } else {
      if (auto failed = failures_.find(org.String()); failed != failures_.end()) {
        if (std::chrono::steady_clock::now() < failed->second.until) {
          return std::unexpected(failed->second.error);
        }
        // The period is over, so this caller may try again. Erasing here also keeps the entry from
        // outliving a fetch that now succeeds.
        failures_.erase(failed);
      }
      // The lock is held from the look-up to the emplace below. The task needs the same lock to
      // erase its flight, so even a very quick fetch cannot erase before the entry exists, which
      // would leave a finished flight in the map for good.
      auto started = StartFetch(ctx, org);
      // A refused fetch leaves neither a flight nor a remembered failure, so the next call tries
      // the queue again.
      if (!started) return std::unexpected(started.error());
      flight = *started;
      flights_.emplace(org.String(), flight);
    }
  }
  // Every caller, the one that started the fetch too, waits only as long as its own deadline
  // and cancellation allow; the fetch itself goes on for the others.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  // A call on the worker pool looks back at growing steps instead of holding its thread.
  auto step = std::chrono::milliseconds(1);
  while (true) {
    // Waiting in slices is what lets a cancellation be noticed, since nothing signals it here: a
    // blocking caller sees it within about 50 ms.
    auto until = Context::Clock::now() + (ctx.waiter != nullptr ? step : kSlice);
    // With 30 ms left and a 50 ms slice, the wait ends at 30 ms.
    if (ctx.deadline && *ctx.deadline < until) until = *ctx.deadline;
    if (ctx.waiter != nullptr) {
      // Polls without blocking, so a finished fetch is returned before the call parks again.
      if (flight.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        return flight.get();
      }
      ctx.waiter->Park(until);
      // The steps grow 1, 2, 4, 8, 16 and then stay at 20 ms: quick fetches are picked up soon,
      // slow ones cost few wake-ups.
      step = std::min(step * 2, std::chrono::milliseconds(20));
    } else if (flight.wait_until(until) == std::future_status::ready) {
      return flight.get();
    }
    if (ctx.deadline && Context::Clock::now() >= *ctx.deadline) {
      return Fail(std::string(kErrContextDeadline), ErrorKind::kTimeout);
    }
    if (ctx.Cancelled()) return Fail(std::string(kErrContextCanceled), ErrorKind::kCancelled);
  }
}

Expected<Interactor::Flight> Interactor::StartFetch(const Context& ctx,
                                                    const domain::OrganizationID& org) const {
  // The fetch serves every caller waiting for this organization, so it runs under the settings
  // client's own timeout rather than under the deadline or cancellation of the caller that
  // happened to start it; it keeps that caller's logger and request id.
  Context detached;
  detached.logger = ctx.logger;
  detached.outgoing_metadata = ctx.outgoing_metadata;
  // std::function needs a copyable callable and std::promise can only be moved, hence the shared
  // pointer.
  auto done = std::make_shared<std::promise<Expected<std::shared_ptr<const Client>>>>();
  Flight flight = done->get_future().share();
  // org is captured by value because the caller may give up and return before the task runs. The
  // raw this holds because the destructor drains the pool first.
  const bool queued = fetches_->Submit([this, detached = std::move(detached), org, done] {
    // Stays as the answer if something other than a std::exception is thrown. Catching everything
    // matters: an exception leaving a pool thread would end the process, and the waiters need a
    // value.
    Expected<std::shared_ptr<const Client>> result = Fail("settings fetch did not complete");
    try {
      result = FetchClient(detached, org);
    } catch (const std::exception& e) {
      result = Fail(fmt::format("settings fetch failed: {}", e.what()));
    } catch (...) {
    }
    {
      // The flight ends and the failure is recorded under one lock, so a new caller sees either
      // the flight or the remembered error, with no gap in which to start another fetch.
      std::lock_guard lock(flights_mu_);
      flights_.erase(org.String());
      if (!result) Remember(org.String(), result.error());
    }
    // Set last and outside the lock: a woken caller that asks again finds the cache or the failure
    // already updated, and does not contend for the mutex.
    done->set_value(std::move(result));
  });
  if (!queued) {
    // Runs with flights_mu_ held, so this hook must not call back into the interactor.
    if (counters_.platform_failure) counters_.platform_failure();
    return Fail(fmt::format("{}: {}", kErrSettingsClient, kErrFetchesQueued));
  }
  return flight;
}

void Interactor::Remember(const std::string& org, const Error& error) const {
  const auto now = std::chrono::steady_clock::now();
  // Expired entries are swept only when the map is full. If 10000 are still current, the new
  // failure is not recorded, and the next call for that organization fetches again.
  if (failures_.size() >= kFailuresRemembered) {
    std::erase_if(failures_, [now](const auto& f) { return f.second.until <= now; });
    if (failures_.size() >= kFailuresRemembered) return;
  }
  // A failure at 5.0 s answers calls until 6.0 s; at exactly 6.0 s it counts as expired, both here
  // and in ClientFor.
  failures_.insert_or_assign(org, Failure{error, now + kFailureMemory});
}

// Joins the pool before any member is destroyed, since queued tasks still use the cache, the maps
// and the counters. Without the cloud mode the pointer is null and this does nothing.
Interactor::~Interactor() { fetches_.reset(); }

Expected<std::shared_ptr<const Client>> Interactor::FetchClient(
    const Context& ctx, const domain::OrganizationID& org) const {
  auto settings = settings_client_->Settings(ctx, org);
  if (!settings) {
    if (counters_.platform_failure) counters_.platform_failure();
    return std::unexpected(Error::Wrap(kErrSettingsClient, settings.error()));
  }
  auto client = client_factory_(*settings);
  // Not counted as a platform failure, as the settings did arrive; the fetch task still remembers
  // it like any other failure.
  if (!client) return std::unexpected(Error::Wrap(kErrClientInit, client.error()));
  // Successes are cached for the cache's TTL; a failure is remembered for kFailureMemory only, by
  // the fetch task.
  cloud_clients_->Set(org.String(), *client);
  return client;
}

Expected<domain::Result> Interactor::SendToInspection(const Context& ctx,
                                                      const domain::OrganizationID& org,
                                                      domain::Request req) const {
  if (!local_enabled_ && !cloud_enabled_) return Disabled();
  // With both modes on, the organization's client is used and a failure to get it is returned,
  // with no fallback to the local one.
  auto client = ClientFor(ctx, org);
  if (!client) return std::unexpected(Error::Wrap(kErrGetCloudClient, client.error()));
  auto result = (*client)->SendToInspection(ctx, std::move(req));
  if (!result) return std::unexpected(Error::Wrap(kErrSendToInspection, result.error()));
  return result;
}

}  // namespace veltrane::dlp
