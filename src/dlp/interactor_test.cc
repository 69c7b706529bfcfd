/*
 * Tests the interactor's routing, error texts, caching and shared fetches, and the client cache on
 * its own, with fakes in place of the settings service and the inspection clients. A fake client
 * answers with its own name, so the verdict's message shows which client served a call, and the
 * fake settings count their calls, so a test can tell a fetch from a cached answer. Delays and
 * expiry use real sleeps, so the durations in a test depend on each other and must be changed
 * together.
 */
#include "dlp/interactor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace veltrane::dlp {
namespace {

using namespace std::chrono_literals;

// Records what it was asked and answers with a fixed verdict or error.
class FakeClient final : public Client {
 public:
  // With an error given, each call fails with that text; otherwise the verdict is 200 with the
  // name as its message.
  explicit FakeClient(std::string name, std::optional<std::string> error = {})
      : name_(std::move(name)), error_(std::move(error)) {}
  Expected<domain::Result> SendToInspection(const Context&, domain::Request req) const override {
    // The interactor calls clients from several threads at once, while the recorded fields are
    // plain strings and maps.
    std::lock_guard lock(mu_);
    last_type = req.content_type;
    last_metadata = req.metadata;
    last_mode = req.mode;
    ++calls;
    if (error_) return Fail(*error_);
    return domain::Result{200, name_};
  }
  mutable std::mutex mu_;
  mutable std::string last_type, last_mode;
  mutable domain::Metadata last_metadata;
  mutable int calls = 0;

 private:
  std::string name_;
  std::optional<std::string> error_;
};

class FakeSettings final : public SettingsClient {
 public:
  // How long a fetch takes. Set it before the first call, as pool threads read it without a lock.
  std::chrono::milliseconds delay{0};
  Expected<domain::Settings> Settings(const Context& ctx,
                                      const domain::OrganizationID& org) const override {
    // Counted on entry, so calls that end in an error count too.
    ++calls;
    {
      std::lock_guard lock(mu);
      metadata = ctx.outgoing_metadata;
    }
    // Like the platform client: the call stops at the context's deadline.
    if (ctx.deadline && Context::Clock::now() + delay > *ctx.deadline) {
      std::this_thread::sleep_until(*ctx.deadline);
      return Fail("rpc error: code = DeadlineExceeded");
    }
    std::this_thread::sleep_for(delay);
    if (org.String() == "broken") return Fail("no such organization");
    // The organization's id becomes the host, which the factory below turns into the client's
    // name: o1 gives cloud:o1.
    return domain::Settings{org.String(), 1344, "/full", "/fast", {"t"}, nullptr};
  }
  mutable std::atomic<int> calls = 0;
  mutable std::mutex mu;
  mutable std::vector<std::pair<std::string, std::string>> metadata;
};

// Dereferences the result unchecked, so it suits only text that makes a valid request.
domain::Request Text(std::string text = "hello") {
  return std::move(*domain::NewTextRequest("POST", "/u", "fast", std::move(text)));
}

domain::OrganizationID Org(std::string_view id) { return *domain::NewOrganizationID(id); }

struct Fixture {
  std::shared_ptr<FakeClient> local = std::make_shared<FakeClient>("local");
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  // Counts factory runs, failed ones included; atomic because the factory runs on pool threads.
  std::atomic<int> built = 0;
  // The returned factory points back at the fixture, so each test declares the fixture before its
  // interactor: the interactor, destroyed first, then finishes its fetches while the fixture is
  // still there.
  ClientFactory Factory(bool fail_init = false) {
    return [this, fail_init](const domain::Settings& s) -> Expected<std::shared_ptr<const Client>> {
      ++built;
      if (fail_init) return Fail("bad template");
      return std::make_shared<FakeClient>("cloud:" + s.host);
    };
  }
};

TEST(Interactor, Routing) {
  // Each row switches the modes and names the expected answer. The error rows spell out the whole
  // chain of prefixes, as each layer puts its own text in front of the cause.
  struct Case {
    std::string name;
    bool local, cloud, fail_init;
    std::string org;
    std::string want;  // message of the verdict, or the error text
    bool ok;
  } cases[] = {
      {"both off", false, false, false, "o1", "disabled by configuration", false},
      {"local only: any organization uses the configuration", true, false, false, "unknown",
       "local", true},
      {"cloud only", false, true, false, "o1", "cloud:o1", true},
      {"both on: the organization's client", true, true, false, "o2", "cloud:o2", true},
      {"settings fail", true, true, false, "broken",
       "failed to get cloud client: settings client error: no such organization", false},
      {"factory fails", false, true, true, "o1",
       "failed to get cloud client: client init error: bad template", false},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so no cached client or remembered failure reaches the next one; o1
    // appears in several rows with different outcomes.
    Fixture f;
    Interactor it(config::ICAPConfig{});
    if (c.local) it.EnableLocal(f.local);
    if (c.cloud) {
      ASSERT_TRUE(it.EnableCloud(f.settings, f.Factory(c.fail_init), 1min).has_value());
    }
    // An empty context has no deadline or cancellation, so the call waits until the fetch ends.
    auto r = it.SendToInspection({}, Org(c.org), Text());
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->message, c.want) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    }
  }
}

TEST(Interactor, SimpleOperations) {
  Fixture f;
  Interactor off(config::ICAPConfig{});
  // Disabled before any argument is looked at.
  EXPECT_EQ(off.SendTextToFastInspection({}, "", "", "", "", "").error().Text(),
            "disabled by configuration");
  EXPECT_TRUE(off.SendFileToFullInspection({}, "", "", "", "", "", "")
                  .error()
                  .Is(ErrorKind::kDisabledByConfiguration));

  Interactor it(config::ICAPConfig{});
  it.EnableLocal(f.local);
  ASSERT_TRUE(it.EnableCloud(f.settings, f.Factory(), 1min).has_value());
  // The empty file has length 0, which the request refuses, so the error carries the request
  // prefix and the client is not reached.
  EXPECT_EQ(it.SendFileToFullInspection({}, "PUT", "/u", "ip", "bob", "a.bin", "").error().Text(),
            "failed to create request: invalid content length value");
  // A method made of one space counts as empty.
  EXPECT_EQ(it.SendTextToFastInspection({}, " ", "/u", "ip", "bob", "x").error().Text(),
            "failed to create request: empty http Method value");

  auto r = it.SendFileToFullInspection({}, "PUT", "/u", "10.0.0.1", "bob", "a.bin", "data");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->message, "local");  // always the local client, even with the cloud mode on
  EXPECT_EQ(f.local->last_type, "application/octet-stream");
  EXPECT_EQ(f.local->last_mode, "full");
  EXPECT_EQ(
      f.local->last_metadata,
      (domain::Metadata{{"client_ip", "10.0.0.1"}, {"user_name", "bob"}, {"file_name", "a.bin"}}));

  ASSERT_TRUE(it.SendTextToFastInspection({}, "POST", "/u", "", "", "t").has_value());
  EXPECT_EQ(f.local->last_type, "text/plain; charset=utf-8");
  EXPECT_EQ(f.local->last_mode, "fast");
  // Text requests carry no file name entry, while empty values are still recorded under their
  // keys.
  EXPECT_EQ(f.local->last_metadata, (domain::Metadata{{"client_ip", ""}, {"user_name", ""}}));
  ASSERT_TRUE(it.SendTextToFullInspection({}, "POST", "/u", "", "", "t").has_value());
  EXPECT_EQ(f.local->last_mode, "full");
  ASSERT_TRUE(it.SendFileToFastInspection({}, "POST", "/u", "", "", "", "t").has_value());
  EXPECT_EQ(f.local->last_mode, "fast");

  // Only the local client is on, so the simple operation and SendToInspection both reach it and
  // must wrap its error in the same way.
  Interactor failing(config::ICAPConfig{});
  failing.EnableLocal(std::make_shared<FakeClient>("x", "icap request failed: boom"));
  EXPECT_EQ(failing.SendTextToFastInspection({}, "POST", "/u", "", "", "t").error().Text(),
            "failed to send to inspection: icap request failed: boom");
  EXPECT_EQ(failing.SendToInspection({}, Org("o"), Text()).error().Text(),
            "failed to send to inspection: icap request failed: boom");
}

TEST(Interactor, CacheTTL) {
  Fixture f;
  Interactor it(config::ICAPConfig{});
  // 999 us truncates to 0 ms. The refusal must leave the cloud mode off, and the same object can
  // still be enabled afterwards.
  EXPECT_EQ(it.EnableCloud(f.settings, f.Factory(), 999us).error().Text(),
            "cache TTL has zero value");
  EXPECT_FALSE(it.CloudEnabled());
  ASSERT_TRUE(it.EnableCloud(f.settings, f.Factory(), 300ms).has_value());

  ASSERT_TRUE(it.SendToInspection({}, Org("o1"), Text()).has_value());
  ASSERT_TRUE(it.SendToInspection({}, Org("o1"), Text()).has_value());
  // The second call was answered from the cache.
  EXPECT_EQ(f.settings->calls, 1);
  // A failure is remembered only for a moment (the same error, no second fetch) and leaves other
  // organizations alone.
  const auto broken = it.SendToInspection({}, Org("broken"), Text());
  ASSERT_FALSE(broken.has_value());
  const auto again = it.SendToInspection({}, Org("broken"), Text());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), broken.error().Text());
  // Two calls for the broken organization added one fetch; the second got the remembered error,
  // being well within the one second of kFailureMemory.
  EXPECT_EQ(f.settings->calls, 2);
  ASSERT_TRUE(it.SendToInspection({}, Org("o1"), Text()).has_value());
  EXPECT_EQ(f.settings->calls, 2);

  std::this_thread::sleep_for(350ms);  // past the TTL, before the cleanup (every 600 ms)
  ASSERT_TRUE(it.SendToInspection({}, Org("o1"), Text()).has_value());
  // o1 had expired after 300 ms, so it was fetched again.
  EXPECT_EQ(f.settings->calls, 3);
  // Together with the 350 ms above, the failure is now at least 1.35 s old, so the next call has
  // to ask the platform and the count goes from 3 to 4.
  std::this_thread::sleep_for(kFailureMemory);
  EXPECT_FALSE(it.SendToInspection({}, Org("broken"), Text()).has_value());
  EXPECT_EQ(f.settings->calls, 4);
}

TEST(Interactor, SimultaneousMissesShareOneFetch) {
  Fixture f;
  // Long enough for all eight threads to arrive while the first fetch is running. One that came
  // later would be served from the cache, with the same counts.
  f.settings->delay = 200ms;
  Interactor it(config::ICAPConfig{});
  ASSERT_TRUE(it.EnableCloud(f.settings, f.Factory(), 1min).has_value());
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (it.SendToInspection({}, Org("o1"), Text()).has_value()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(f.settings->calls, 1);
  // The waiters share the built client as well as the settings, so the factory ran once for eight
  // calls.
  EXPECT_EQ(f.built, 1);

  // A failure is shared by the callers that waited for it, and not kept.
  f.settings->calls = 0;
  threads.clear();
  std::atomic<int> failed = 0;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (!it.SendToInspection({}, Org("broken"), Text()).has_value()) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 4);
  // At most one fetch per caller; the bound leaves room for callers that do not overlap.
  EXPECT_LE(f.settings->calls, 4);
  // Fails either way: from the remembered failure within its second, or from a new fetch after it.
  EXPECT_FALSE(it.SendToInspection({}, Org("broken"), Text()).has_value());
}

TEST(Interactor, SharedFetchOutlivesTheCallerThatStartedIt) {
  Fixture f;
  // Far longer than the first caller's 20 ms and well inside the second one's 5 s, so the two must
  // end differently on one fetch.
  f.settings->delay = 300ms;
  Interactor it(config::ICAPConfig{});
  ASSERT_TRUE(it.EnableCloud(f.settings, f.Factory(), 1min).has_value());
  Context hurried;
  hurried.deadline = Context::Clock::now() + 20ms;
  hurried.outgoing_metadata = {{"x-request-id", "first"}};
  Expected<domain::Result> first = Fail("not run");
  // The thread writes first, which is read only after the join.
  std::thread starter([&] { first = it.SendToInspection(hurried, Org("o1"), Text()); });
  // Lets the hurried caller start the fetch, as the metadata check below expects its request id.
  // The second caller then joins about 5 ms into a fetch of 300 ms.
  std::this_thread::sleep_for(5ms);
  Context patient;
  patient.deadline = Context::Clock::now() + 5s;
  const auto second = it.SendToInspection(patient, Org("o1"), Text());
  starter.join();

  ASSERT_FALSE(first.has_value());
  // This is the interactor's own deadline text. The fake's DeadlineExceeded error would mean that
  // the deadline had reached the fetch.
  EXPECT_EQ(first.error().Text(), "failed to get cloud client: context deadline exceeded");
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(f.settings->calls, 1);
  // The starter's metadata goes with the fetch although its deadline does not.
  EXPECT_EQ(f.settings->metadata, hurried.outgoing_metadata);

  // A cancelled waiter stops waiting; the fetch it started still fills the cache.
  Context gone;
  // Cancelled from the outset, yet the call still queues the fetch: cancellation is looked at only
  // after the first wait of up to 50 ms, when the 300 ms fetch cannot have ended.
  gone.cancelled = [] { return true; };
  const auto cancelled = it.SendToInspection(gone, Org("o2"), Text());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(ErrorKind::kCancelled));
  // Covers the 300 ms fetch with some margin, so the next call finds o2 in the cache.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(it.SendToInspection({}, Org("o2"), Text()).has_value());
  // One fetch for o1 and one for o2.
  EXPECT_EQ(f.settings->calls, 2);

  // Destroying the interactor waits for a fetch no caller waits for any more.
  {
    Interactor short_lived(config::ICAPConfig{});
    ASSERT_TRUE(short_lived.EnableCloud(f.settings, f.Factory(), 1min).has_value());
    // Returns while the fetch for o3 is still running; the end of the block then destroys the
    // interactor, which joins its pool.
    EXPECT_FALSE(short_lived.SendToInspection(gone, Org("o3"), Text()).has_value());
  }
  EXPECT_EQ(f.settings->calls, 3);
}

TEST(ClientCache, ExpiryCleanupAndConcurrency) {
  auto client = std::make_shared<FakeClient>("c");
  {
    ClientCache cache(100ms);
    cache.Set("a", client);
    EXPECT_EQ(cache.Get("a"), client);
    EXPECT_EQ(cache.Get("b"), nullptr);
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(cache.Get("a"), nullptr);  // expired, though maybe not removed yet
    // About 370 ms after the Set, past at least one cleanup. Size counts stored entries, so unlike
    // Get it shows the actual removal.
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(cache.Size(), 0u);  // the cleanup ran (every 200 ms)
  }
  ClientCache cache(1h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        // 1000 is a multiple of 50, so each thread walks the same keys 0 to 49, twenty times over:
        // t = 3 and i = 7 give 3007 % 50 = 7. The threads thus contend for the same entries.
        const std::string key = std::to_string((t * 1000 + i) % 50);
        cache.Set(key, client);
        // Holds whichever thread wrote last: the entries live for an hour and 50 keys are few, so
        // none should vanish between Set and Get.
        EXPECT_NE(cache.Get(key), nullptr);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.Size(), 50u);
  const auto start = std::chrono::steady_clock::now();
  { ClientCache quick(1h); }  // destruction does not wait for the cleanup period
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Full, the cache drops the client used least recently, and lets it go.
TEST(ClientCache, BoundedLeastRecentlyUsedFirst) {
  ClientCache cache(1h, 2);
  // Watches the client without owning it, to show that the cache really released it and did not
  // just hide it.
  std::weak_ptr<FakeClient> b_alive;
  {
    // The inner block and the move leave the cache as the only owner of b.
    auto b = std::make_shared<FakeClient>("b");
    b_alive = b;
    cache.Set("a", std::make_shared<FakeClient>("a"));
    // The pauses put clearly separate times between the uses, so their order is not in doubt.
    std::this_thread::sleep_for(2ms);
    cache.Set("b", std::move(b));
  }
  std::this_thread::sleep_for(2ms);
  ASSERT_NE(cache.Get("a"), nullptr);  // a is now the more recent
  // A third key in a cache of two: b, last used before a was read, has to go.
  cache.Set("c", std::make_shared<FakeClient>("c"));
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.Get("b"), nullptr);
  EXPECT_TRUE(b_alive.expired());
  EXPECT_NE(cache.Get("a"), nullptr);
  EXPECT_NE(cache.Get("c"), nullptr);
  // The key is already there, so the size stays at 2 and a must survive.
  cache.Set("c", std::make_shared<FakeClient>("c2"));  // replacing drops nothing
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_NE(cache.Get("a"), nullptr);
}

}  // namespace
}  // namespace veltrane::dlp
