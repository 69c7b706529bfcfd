// The service's caps on what its calls may hold: the upload bytes in flight (windows, messages
// and reads of every upload) and the pace an upload is held to.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "config/config.h"
#include "grpc/server.h"

namespace veltrane::grpcapi {

// Upload bytes across all uploads: the receive window of every upload admitted (what gRPC may
// buffer for it before it is read), the messages received and not yet passed on, and room for
// the message of every read under way. gRPC takes a whole message in once a read asks for it,
// whatever the window, so a read starts only with room for the largest message.
//
// A read that has waited kIdleReadAfter for a caller that sends nothing gives that room back (its
// upload still holds its window), so that uploads that send nothing cannot take the room of those
// that do; at most kMaxIdleReads reads do so at once. Should they all wake with a largest message
// each, the uploads' bytes go over the cap by that much until those messages are passed on (no
// further read starts meanwhile).
class UploadBudget {
 public:
  static constexpr int64_t kMaxIdleReads = 64;

  UploadBudget(int64_t max, int64_t window) : max_(max), window_(window) {}
  // Messages received (+) or passed on (-).
  void Add(int64_t n) {
    std::lock_guard lock(mu_);
    messages_ += n;
  }
  // Reserves room for the message of a read about to start; false when it must wait. The
  // upload's own window does not count against it. With no message held or read anywhere, a
  // read always starts: a cap below one message still serves one at a time.
  bool StartRead() {
    std::lock_guard lock(mu_);
    const bool idle = messages_ == 0 && reads_ == 0;
    if (!idle && windows_ - window_ + messages_ + (reads_ + 1) * kMaxUploadMessageBytes > max_) {
      return false;
    }
    ++reads_;
    return true;
  }
  // A read under way has waited long for its caller: its room goes back, if another idle read
  // may be let go; false when it keeps the room.
  bool Idle() {
    std::lock_guard lock(mu_);
    if (idle_reads_ >= kMaxIdleReads) return false;
    --reads_;
    ++idle_reads_;
    return true;
  }
  // A read ended (one that went idle, or not): `bytes` of its message are held from now on (0
  // when none came or none is kept).
  void ReadDone(int64_t bytes, bool idle) {
    std::lock_guard lock(mu_);
    --(idle ? idle_reads_ : reads_);
    messages_ += bytes;
  }
  // Reserves a new upload's window, if it fits beside the windows and messages held. The room
  // of reads under way is not counted: they end, or go idle, and no read starts while the bytes
  // are over the cap, so uploads that send nothing cannot keep new ones out. The first upload
  // always fits, so a cap below one window still serves one upload at a time.
  bool Admit() {
    std::lock_guard lock(mu_);
    const int64_t used = windows_ + messages_;
    if (used > 0 && used + window_ > max_) return false;
    windows_ += window_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    windows_ -= window_;
  }

 private:
  const int64_t max_;
  const int64_t window_;
  std::mutex mu_;
  int64_t windows_ = 0;     // of the uploads admitted
  int64_t messages_ = 0;    // received and not yet passed on
  int64_t reads_ = 0;       // under way, each with room for the largest message
  int64_t idle_reads_ = 0;  // under way without room: their callers sent nothing for long
};

// How uploads are held to time: silence, and a minimum rate over each period spent waiting.
struct UploadPace {
  std::chrono::nanoseconds idle;
  int64_t min_rate;  // bytes a second
  std::chrono::nanoseconds period;
};

// The settings' values, their defaults where unset.
UploadPace PaceOf(const config::ServerGRPCConfig& cfg);
int64_t MaxInFlight(const config::ServerGRPCConfig& cfg);
int64_t MaxUploadBytes(const config::ServerGRPCConfig& cfg);

}  // namespace veltrane::grpcapi
