// The digest a decision record carries of the content it was about: SHA-256, computed as the
// bytes pass, so an upload of any size is hashed without being held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "domain/content_stream.h"
#include "exec/waiter.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace veltrane::audit {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Starts again with no bytes.
  void Reset();
  void Update(std::string_view bytes);
  // Lower-case hex of the bytes given so far; empty if the digest could not be computed.
  std::string Hex();
  int64_t Bytes() const { return bytes_; }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_;
  int64_t bytes_ = 0;
};

// The hex digest of a whole text.
std::string Sha256Hex(std::string_view bytes);

// A digest taken beside the caller for content of any size: the bytes are copied into blocks that
// a thread of its own hashes, so an upload does not wait for the hash. Content smaller than one
// block is hashed by the caller, with no thread. Memory: at most kQueuedBlocks blocks. On a
// machine of two cores or fewer the caller hashes everything itself: there the helper finds no
// idle core, and its copies and wake-ups cost the upload more than hashing in line (measured).
class BackgroundDigest {
 public:
  static constexpr size_t kBlockBytes = 1 << 20;
  static constexpr size_t kQueuedBlocks = 4;
  static constexpr std::chrono::milliseconds kWaitSlice{20};

  // `beside`: hash on a thread of its own (by default, with more than two cores). `waiter`: the
  // caller's, when it runs on the worker pool: its waits for the thread then park the call
  // instead of blocking a worker thread.
  explicit BackgroundDigest(bool beside = std::thread::hardware_concurrency() > 2,
                            exec::Waiter* waiter = nullptr)
      : beside_(beside), waiter_(waiter) {}
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  // Waits only while kQueuedBlocks blocks are queued.
  void Update(std::string_view bytes);
  // Waits for the queued blocks; lower-case hex of every byte given.
  std::string Hex();

 private:
  void Push(std::string block);
  void Run();
  // Until `ready` holds (checked under mu_), parked on the waiter or on cv_.
  template <typename Ready>
  void WaitFor(std::unique_lock<std::mutex>& lock, Ready ready);
  void Notify();  // under mu_ or not: wakes the caller and the thread
  const bool beside_;
  exec::Waiter* const waiter_;

  Sha256 digest_;
  std::string pending_;  // the block being filled
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool hashing_ = false;  // the thread holds a block
  bool done_ = false;
  std::thread thread_;
};

// Passes a stream through, counting its bytes and, with a digest, hashing them.
class HashingStream final : public domain::ContentStream {
 public:
  // `digest` may be null: the bytes are only counted.
  HashingStream(std::unique_ptr<domain::ContentStream> inner, BackgroundDigest* digest,
                int64_t* bytes)
      : inner_(std::move(inner)), digest_(digest), bytes_(bytes) {}
  domain::ReadResult Read(std::span<char> buf) override;
  Status Close() override { return inner_->Close(); }
  bool Lends() const override { return inner_->Lends(); }
  domain::ReadResult Lend(size_t max, std::string_view* view) override;

 private:
  std::unique_ptr<domain::ContentStream> inner_;
  BackgroundDigest* digest_;
  int64_t* bytes_;
};

}  // namespace veltrane::audit
