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

ReadResult ContentStream::Lend(size_t, std::string_view* view) {
  *view = {};
  return {0, false, Error(std::string(kErrCannotLend))};
}

ReadResult MemoryStream::Lend(size_t max, std::string_view* view) {
  const size_t n = std::min(max, data_.size() - pos_);
  *view = std::string_view(data_).substr(pos_, n);
  pos_ += n;
  return {n, pos_ == data_.size(), std::nullopt};
}

MultiReadCloser::MultiReadCloser(std::vector<std::unique_ptr<ContentStream>> streams)
    : streams_(std::move(streams)) {}

ReadResult MultiReadCloser::Read(std::span<char> buf) {
  return Next([&](ContentStream& s) { return s.Read(buf); });
}

ReadResult MultiReadCloser::Lend(size_t max, std::string_view* view) {
  *view = {};
  return Next([&](ContentStream& s) { return s.Lend(max, view); });
}

bool MultiReadCloser::Lends() const {
  return std::all_of(streams_.begin() + static_cast<std::ptrdiff_t>(first_), streams_.end(),
                     [](const auto& s) { return s->Lends(); });
}

Status MultiReadCloser::Close() {
  // Closed, not freed: the last bytes one of them lent may still be being written (a window over
  // this stream ends, and closes it, as soon as it has lent its last piece).
  for (; first_ < streams_.size(); ++first_) {
    auto st = streams_[first_]->Close();
    if (!st) {
      ++first_;
      return std::unexpected(Error::Wrap(kErrMultiReadClose, st.error()));
    }
  }
  return {};
}

}  // namespace veltrane::domain
