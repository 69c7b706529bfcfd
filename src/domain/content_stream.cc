#include "domain/content_stream.h"

#include <algorithm>
#include <cstring>

namespace veltrane::domain {

ReadResult MemoryStream::Read(std::span<char> buf) {
  const size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, pos_ == data_.size(), std::nullopt};
}

MultiReadCloser::MultiReadCloser(std::vector<std::unique_ptr<ContentStream>> streams)
    : streams_(std::move(streams)) {}

ReadResult MultiReadCloser::Read(std::span<char> buf) {
  while (first_ < streams_.size()) {
    ReadResult r = streams_[first_]->Read(buf);
    if (r.end && !r.error) {
      if (auto st = streams_[first_]->Close(); !st) {
        return {0, false, Error::Wrap(kErrMultiReadClose, st.error())};
      }
      streams_[first_].reset();
      ++first_;
    }
    if (r.count > 0 || !r.end || r.error) {
      if (r.end && !r.error && first_ < streams_.size()) r.end = false;
      return r;
    }
  }
  return {0, true, std::nullopt};
}

Status MultiReadCloser::Close() {
  for (; first_ < streams_.size(); ++first_) {
    auto st = streams_[first_]->Close();
    streams_[first_].reset();
    if (!st) {
      ++first_;
      return std::unexpected(Error::Wrap(kErrMultiReadClose, st.error()));
    }
  }
  return {};
}

}  // namespace veltrane::domain
