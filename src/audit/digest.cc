#include "audit/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

namespace veltrane::audit {

namespace {

// Fetched once: an implicit fetch on every digest takes the provider store's lock each time.
const EVP_MD* Algorithm() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { Reset(); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(std::string_view bytes) {
  bytes_ += static_cast<int64_t>(bytes.size());
  if (ok_ && !bytes.empty()) ok_ = EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
}

std::string Sha256::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_, md, &len) != 1) return {};
  ok_ = false;  // finished: a second call has nothing to give
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * static_cast<size_t>(len), '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xF];
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  // One context per thread, set up again for each text: a new one costs more than the digest of
  // a chat message.
  thread_local Sha256 d;
  d.Reset();
  d.Update(bytes);
  return d.Hex();
}

void Sha256::Reset() {
  bytes_ = 0;
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, Algorithm(), nullptr) == 1;
}

BackgroundDigest::~BackgroundDigest() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void BackgroundDigest::Update(std::string_view bytes) {
  if (!beside_) {
    digest_.Update(bytes);
    return;
  }
  while (!bytes.empty()) {
    if (pending_.capacity() < kBlockBytes) pending_.reserve(kBlockBytes);
    const size_t n = std::min(bytes.size(), kBlockBytes - pending_.size());
    pending_.append(bytes.data(), n);
    bytes.remove_prefix(n);
    if (pending_.size() == kBlockBytes) Push(std::exchange(pending_, std::string()));
  }
}

template <typename Ready>
void BackgroundDigest::WaitFor(std::unique_lock<std::mutex>& lock, Ready ready) {
  if (waiter_ == nullptr) {
    cv_.wait(lock, ready);
    return;
  }
  // The thread wakes the call when it takes or finishes a block; the slice only bounds a wake-up
  // that went to an earlier wait.
  while (!ready()) {
    lock.unlock();
    waiter_->Park(exec::Clock::now() + kWaitSlice);
    lock.lock();
  }
}

void BackgroundDigest::Notify() {
  cv_.notify_all();
  if (waiter_ != nullptr) waiter_->Wake();
}

void BackgroundDigest::Push(std::string block) {
  {
    std::unique_lock lock(mu_);
    WaitFor(lock, [&] { return queue_.size() < kQueuedBlocks; });
    queue_.push_back(std::move(block));
  }
  cv_.notify_all();
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void BackgroundDigest::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::string block = std::move(queue_.front());
    queue_.pop_front();
    hashing_ = true;
    lock.unlock();
    Notify();  // room in the queue
    digest_.Update(block);
    lock.lock();
    hashing_ = false;
    Notify();
  }
}

std::string BackgroundDigest::Hex() {
  if (thread_.joinable()) {
    std::unique_lock lock(mu_);
    WaitFor(lock, [&] { return queue_.empty() && !hashing_; });
  }
  // Blocks before this one are hashed: the rest is the caller's.
  digest_.Update(pending_);
  pending_.clear();
  return digest_.Hex();
}

domain::ReadResult HashingStream::Read(std::span<char> buf) {
  auto r = inner_->Read(buf);
  if (r.count > 0) {
    *bytes_ += static_cast<int64_t>(r.count);
    if (digest_ != nullptr) digest_->Update(std::string_view(buf.data(), r.count));
  }
  return r;
}

domain::ReadResult HashingStream::Lend(size_t max, std::string_view* view) {
  auto r = inner_->Lend(max, view);
  if (r.count > 0) {
    *bytes_ += static_cast<int64_t>(r.count);
    if (digest_ != nullptr) digest_->Update(view->substr(0, r.count));
  }
  return r;
}

}  // namespace veltrane::audit
