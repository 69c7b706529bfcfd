// The rest of an InspectFile upload as a content stream: chunks are received only as the ICAP
// side reads, one chunk held at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/content_stream.h"
#include "grpc/handlers.h"

namespace veltrane::grpcapi {

class StreamReaderCloser final : public domain::ContentStream {
 public:
  // declared_size is the upload's filesize: the number of bytes announced to the DLP server.
  StreamReaderCloser(UploadStream& stream, int64_t declared_size)
      : stream_(stream), declared_(declared_size) {}

  // Bytes of one message at most. The upload must deliver exactly the declared size: more bytes
  // would run past the chunk the DLP server was told about, fewer would leave it waiting, and
  // either way an uninspected part could pass.
  domain::ReadResult Read(std::span<char> buf) override;
  // The content was consumed or given up: the response is due.
  Status Close() override;
  // The bytes of the message held, straight from it.
  bool Lends() const override { return true; }
  domain::ReadResult Lend(size_t max, std::string_view* view) override;

  bool Closed() const { return closed_; }
  int64_t Received() const { return received_; }

 private:
  // Holds a message with bytes left, receiving the next as needed; a result when there is none
  // (the upload's end or a failure).
  std::optional<domain::ReadResult> Fill();

  UploadStream& stream_;
  const int64_t declared_;
  int64_t received_ = 0;
  std::string chunk_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace veltrane::grpcapi
