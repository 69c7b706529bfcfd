// The one error type of the service: a value carrying the full text, a kind for the checks callers
// make, and the wrapped cause. Errors are returned beside results, never thrown across layers.
//
//   Error e = Error::Wrap("failed to send to inspection", inner);
//   e.Text()   -> "failed to send to inspection: " + inner.Text()
//   e.Is(ErrorKind::kInvalidTemplate) -> true when inner (or its cause) has that kind
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace veltrane {

// Kinds that callers test for. Most errors are kOther: only their text matters.
enum class ErrorKind {
  kOther,
  // domain
  kEmptyTemplate,
  kEmptyHTTPMethod,
  kEmptyHTTPURL,
  kEmptyContentType,
  kInvalidContentLength,
  kEmptyHost,
  kInvalidPort,
  kEmptyFullCheckPath,
  kEmptyFastCheckPath,
  kEmptyOrganizationID,
  // dlp
  kDisabledByConfiguration,
  kCacheTTLZero,
  // icap
  kInvalidTemplate,
  kUnknownTemplateFixedKey,
  kRequestFailed,
  kNoSocketDriver,
  kTimeout,
  kExhausted,  // no room: a cap was reached and the call was refused rather than queued longer
  kSuspended,  // every address of the DLP server is suspended after failures: refused at once
  // content streams
  kCancelled,
  // kafka
  kUndeliverable,  // a record the broker refuses for good (too large, unknown topic, ...)
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther)
      : text_(std::move(text)), kind_(kind) {}

  // "prefix: " + inner's text; inner stays reachable through Cause().
  static Error Wrap(std::string_view prefix, Error inner) {
    Error e(std::string(prefix) + ": " + inner.text_, ErrorKind::kOther);
    e.cause_ = std::make_shared<const Error>(std::move(inner));
    return e;
  }

  const std::string& Text() const { return text_; }
  ErrorKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Expected = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> FailWrap(std::string_view prefix, Error inner) {
  return std::unexpected<Error>(Error::Wrap(prefix, std::move(inner)));
}

}  // namespace veltrane
