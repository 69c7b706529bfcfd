#include "exec/reaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace veltrane::exec {
namespace {

// An object that notes the thread it was destroyed on and, when asked, takes its time.
struct Slow {
  std::promise<std::thread::id>* where;
  std::chrono::milliseconds takes;
  ~Slow() {
    std::this_thread::sleep_for(takes);
    where->set_value(std::this_thread::get_id());
  }
};

// The last holder lets go at once; the object is destroyed on the reaper's thread, after what
// was handed off before it, and the reaper's destruction waits for what is still queued.
TEST(Reaper, TearsDownOffTheCallersThreadInOrder) {
  std::promise<std::thread::id> first_done, second_done;
  std::vector<int> order;
  {
    auto reaper = std::make_shared<Reaper>();
    reaper->Post([&] { order.push_back(1); });
    auto first =
        Reaper::Owned(std::make_unique<Slow>(&first_done, std::chrono::milliseconds(200)), reaper);
    const auto start = std::chrono::steady_clock::now();
    first.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    reaper->Post([&] { order.push_back(2); });
    auto second =
        Reaper::Owned(std::make_unique<Slow>(&second_done, std::chrono::milliseconds(0)), reaper);
    second.reset();
  }  // the reaper goes: what is queued runs first
  EXPECT_NE(first_done.get_future().get(), std::this_thread::get_id());
  EXPECT_NE(second_done.get_future().get(), std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// The reaper's last owner is the object it tears down: destroyed on its own thread, it leaves
// that thread to finish instead of waiting for itself.
TEST(Reaper, OutlivedByItsLastWork) {
  std::promise<std::thread::id> done;
  struct HoldsReaper {
    std::shared_ptr<Reaper> reaper;
    std::promise<std::thread::id>* done;
    ~HoldsReaper() {
      auto id = std::this_thread::get_id();
      reaper.reset();  // the last owner: ~Reaper runs here, on its own thread
      done->set_value(id);
    }
  };
  {
    auto reaper = std::make_shared<Reaper>();
    auto held = Reaper::Owned(std::make_unique<HoldsReaper>(reaper, &done), reaper);
    reaper.reset();
    held.reset();
  }
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace veltrane::exec
