// How a call waits without holding a thread. A call running on the worker pool gets a Waiter in
// its context; its socket and timer waits then suspend the call instead of blocking the thread,
// so a few threads carry many exchanges in flight.
#pragma once

#include <chrono>

namespace veltrane::exec {

using Clock = std::chrono::steady_clock;

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Until fd is ready for `events` (POLLIN or POLLOUT), `until` passes or Wake(); false when fd
  // did not become ready.
  virtual bool WaitReady(int fd, short events, Clock::time_point until) = 0;
  // Until Wake() or `until`. A Wake() that came while the call was not parked ends the next Park.
  virtual void Park(Clock::time_point until) = 0;
  // Ends the call's Park or socket wait. Safe from any thread.
  virtual void Wake() = 0;
};

}  // namespace veltrane::exec
