// The interactor's own cost per call: a cached organization lookup in the cloud mode against
// the local client, with an ICAP client that answers at once (no network).
#include <benchmark/benchmark.h>

#include "dlp/interactor.h"

namespace veltrane::bench {
namespace {

class Instant final : public dlp::Client {
 public:
  Expected<domain::Result> SendToInspection(const Context&, domain::Request) const override {
    return domain::Result{200, ""};
  }
};

class FixedSettings final : public dlp::SettingsClient {
 public:
  Expected<domain::Settings> Settings(const Context&,
                                      const domain::OrganizationID& org) const override {
    return domain::Settings{org.String(), 1344, "/full", "/fast", {"t"}, nullptr};
  }
};

domain::Request Text() { return std::move(*domain::NewTextRequest("POST", "/m", "fast", "hello")); }

void BM_LocalClient(benchmark::State& state) {
  dlp::Interactor it(config::ICAPConfig{});
  it.EnableLocal(std::make_shared<Instant>());
  const auto org = *domain::NewOrganizationID("org-1");
  for (auto _ : state) benchmark::DoNotOptimize(it.SendToInspection({}, org, Text()));
}
BENCHMARK(BM_LocalClient)->ThreadRange(1, 16);

void BM_CachedOrganization(benchmark::State& state) {
  static dlp::Interactor* it = [] {
    auto* i = new dlp::Interactor(config::ICAPConfig{});
    (void)i->EnableCloud(
        std::make_shared<FixedSettings>(),
        [](const domain::Settings&) -> Expected<std::shared_ptr<const dlp::Client>> {
          return std::make_shared<Instant>();
        },
        std::chrono::hours(1));
    return i;
  }();
  // Many organizations in the cache, each call for one of them.
  std::vector<domain::OrganizationID> orgs;
  for (int i = 0; i < 1000; ++i)
    orgs.push_back(*domain::NewOrganizationID("org-" + std::to_string(i)));
  for (const auto& o : orgs) (void)it->SendToInspection({}, o, Text());
  size_t n = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    benchmark::DoNotOptimize(it->SendToInspection({}, orgs[n++ % orgs.size()], Text()));
  }
}
BENCHMARK(BM_CachedOrganization)->ThreadRange(1, 16);

}  // namespace
}  // namespace veltrane::bench

BENCHMARK_MAIN();
