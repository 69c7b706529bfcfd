// Content streams: the bytes of one inspected text or file, read once from the front and closed
// once. The ICAP writer pulls from them into a fixed buffer, so memory stays constant whatever
// the size of the content.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
  // Whether Lend works: the stream's next bytes are in memory already and can be handed out
  // without a copy (a large upload goes from the received message to the socket as it is).
  virtual bool Lends() const { return false; }
  // As Read, but the bytes (at most max) are not copied: *view points into the stream and stays
  // valid until the next call on it. Only for a stream that Lends().
  virtual ReadResult Lend(size_t max, std::string_view* view);
};

// A stream over bytes it owns; Close does nothing.
class MemoryStream final : public ContentStream {
 public:
  explicit MemoryStream(std::string data) : data_(std::move(data)) {}
  ReadResult Read(std::span<char> buf) override;
  Status Close() override { return {}; }
  bool Lends() const override { return true; }
  ReadResult Lend(size_t max, std::string_view* view) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

inline constexpr std::string_view kErrMultiReadClose = "failed multi read close";
inline constexpr std::string_view kErrCannotLend = "stream cannot lend its bytes";

// Several streams read one after the other. A stream leaves the list once it has reported its end
// and been closed; end of stream is reported only after the last one.
class MultiReadCloser final : public ContentStream {
 public:
  explicit MultiReadCloser(std::vector<std::unique_ptr<ContentStream>> streams);
  ReadResult Read(std::span<char> buf) override;
  // Closes the streams still in the list, in order, stopping at the first failure.
  Status Close() override;
  // When every stream still in the list lends.
  bool Lends() const override;
  ReadResult Lend(size_t max, std::string_view* view) override;

 private:
  // One read (or lend) of the streams in turn: a stream that ended is closed and left.
  template <typename Op>
  ReadResult Next(Op op) {
    ended_.reset();
    while (first_ < streams_.size()) {
      ReadResult r = op(*streams_[first_]);
      if (r.end && !r.error) {
        if (auto st = streams_[first_]->Close(); !st) {
          return {0, false, Error::Wrap(kErrMultiReadClose, st.error())};
        }
        // Kept until the next call: what it lent last is still being written.
        ended_ = std::move(streams_[first_]);
        ++first_;
      }
      if (r.count > 0 || !r.end || r.error) {
        if (r.end && !r.error && first_ < streams_.size()) r.end = false;
        return r;
      }
    }
    return {0, true, std::nullopt};
  }

  std::vector<std::unique_ptr<ContentStream>> streams_;
  std::unique_ptr<ContentStream> ended_;  // the stream that ended in the last call
  size_t first_ = 0;                      // streams before this index are exhausted and closed
};

}  // namespace veltrane::domain
