/*
 * Turns an upload's messages into bytes on demand. Read copies from the one message held and Lend
 * gives a view of it; both call Fill first, which receives another only when those bytes are used
 * up. A total that misses the declared size becomes an error.
 */
#include "grpc/upload.h"

#include <fmt/format.h>

#include <cstring>

namespace veltrane::grpcapi {

std::optional<domain::ReadResult> StreamReaderCloser::Fill() {
  while (pos_ >= chunk_.size()) {
    chunk_.clear();
    pos_ = 0;
    InspectFileRequest msg;
    if (!stream_.Read(&msg)) {
      // The stream's Read returns false for a failure and for the upload's end alike; ReadFailure
      // tells them apart.
      if (auto failure = stream_.ReadFailure()) {
        return domain::ReadResult{
            0, false,
            Error(fmt::format("receiving upload: {}", failure->error_message()),
                  failure->error_code() == ::grpc::StatusCode::CANCELLED ? ErrorKind::kCancelled
                                                                         : ErrorKind::kOther)};
      }
      if (received_ < declared_) {
        return domain::ReadResult{
            0, false,
            Error(fmt::format("upload ended after {} of its {} bytes", received_, declared_))};
      }
      return domain::ReadResult{0, true, std::nullopt};
    }
    // A message without a chunk leaves chunk_ empty, so the loop receives the next.
    if (msg.message_case() == InspectFileRequest::kChunk) chunk_ = std::move(*msg.mutable_chunk());
    // Checked before the message's bytes are handed out: with 10 declared and 8 received, a chunk
    // of 3 fails.
    if (received_ + static_cast<int64_t>(chunk_.size()) > declared_) {
      return domain::ReadResult{
          0, false, Error(fmt::format("upload larger than its declared {} bytes", declared_))};
    }
    received_ += static_cast<int64_t>(chunk_.size());
  }
  return std::nullopt;
}

domain::ReadResult StreamReaderCloser::Read(std::span<char> buf) {
  if (auto done = Fill()) return *std::move(done);
  const size_t n = std::min(buf.size(), chunk_.size() - pos_);
  std::memcpy(buf.data(), chunk_.data() + pos_, n);
  pos_ += n;
  return {n, false, std::nullopt};
}

domain::ReadResult StreamReaderCloser::Lend(size_t max, std::string_view* view) {
  *view = {};
  if (auto done = Fill()) return *std::move(done);
  const size_t n = std::min(max, chunk_.size() - pos_);
  *view = std::string_view(chunk_).substr(pos_, n);
  // The view points into chunk_, so it must be used before a later call receives the next message.
  pos_ += n;
  return {n, false, std::nullopt};
}

Status StreamReaderCloser::Close() {
  closed_ = true;
  return {};
}

}  // namespace veltrane::grpcapi
