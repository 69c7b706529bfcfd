// The ICAP answer reader and the verdict on whatever a DLP server (or a peer posing as one) may
// send, delivered in reads of random sizes as a network would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "icap/client/message.h"
#include "icap/icap.h"

namespace {

using veltrane::icapclient::ByteSource;

// Hands the input out in pieces of 1..max bytes; the split follows from the input itself, so a
// finding reproduces from its file alone.
class SplitSource final : public ByteSource {
 public:
  explicit SplitSource(std::string_view data)
      : data_(data), state_(std::hash<std::string_view>{}(data) | 1) {}
  veltrane::Expected<size_t> ReadSome(std::span<char> buf) override {
    if (data_.empty()) return size_t{0};
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    const size_t limits[] = {1, 2, 7, 64, 4096, 1 << 20};
    const size_t want = 1 + state_ % limits[(state_ >> 32) % 6];
    const size_t n = std::min({want, buf.size(), data_.size()});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    consumed_ += n;
    return n;
  }
  size_t consumed() const { return consumed_; }

 private:
  std::string_view data_;
  uint64_t state_;
  size_t consumed_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SplitSource src(std::string_view(reinterpret_cast<const char*>(data), size));
  // An answer to a request with a 5-byte body: an echo of anything else is not a pass.
  veltrane::icapclient::SentRequest sent;
  sent.method = "POST";
  sent.target = "/m";
  sent.body.Update("hello");
  auto resp = veltrane::icapclient::ReadResponse(src, sent.body.Bytes());
  // Whatever arrives, what the reader keeps stays within its limits.
  if (src.consumed() > veltrane::icapclient::kMaxAnswerBytes + (1 << 20)) std::abort();
  if (!resp) return 0;
  if (resp->content_response &&
      resp->content_response->body.size() > veltrane::icapclient::kMaxBodyBytes) {
    std::abort();
  }
  auto verdict = veltrane::icap::Verdict({}, std::move(*resp), &sent);
  (void)verdict;
  return 0;
}
