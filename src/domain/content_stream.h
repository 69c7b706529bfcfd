// Content streams: the bytes of one inspected text or file, read once from the front and closed
// once. The ICAP writer pulls from them into a fixed buffer, so memory stays constant whatever
// the size of the content.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/error.h"

namespace veltrane::domain {

struct ReadResult {
  size_t count = 0;
  bool end = false;            // end of stream reached (count may still be > 0)
  std::optional<Error> error;  // the read failed (count bytes were still delivered)
};

class ContentStream {
 public:
  virtual ~ContentStream() = default;
  // Fills up to buf.size() bytes.
  virtual ReadResult Read(std::span<char> buf) = 0;
  virtual Status Close() = 0;
};

// A stream over bytes it owns; Close does nothing.
class MemoryStream final : public ContentStream {
 public:
  explicit MemoryStream(std::string data) : data_(std::move(data)) {}
  ReadResult Read(std::span<char> buf) override;
  Status Close() override { return {}; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

inline constexpr std::string_view kErrMultiReadClose = "failed multi read close";

// Several streams read one after the other. A stream leaves the list once it has reported its end
// and been closed; end of stream is reported only after the last one.
class MultiReadCloser final : public ContentStream {
 public:
  explicit MultiReadCloser(std::vector<std::unique_ptr<ContentStream>> streams);
  ReadResult Read(std::span<char> buf) override;
  // Closes the streams still in the list, in order, stopping at the first failure.
  Status Close() override;

 private:
  std::vector<std::unique_ptr<ContentStream>> streams_;
  size_t first_ = 0;  // streams before this index are exhausted and closed
};

}  // namespace veltrane::domain
