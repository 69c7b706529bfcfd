// Decoding a Kafka request record (its id alone, then the text and the file forms) and encoding
// a result for it, on any record value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kafka/flow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  auto id = veltrane::kafka::DecodeMessageID(value);
  for (bool file : {false, true}) {
    auto req = veltrane::kafka::DecodeRequest(value, file);
    if (!req) {
      if (id) (void)veltrane::kafka::EncodeResult(*id, std::nullopt, req.error());
      continue;
    }
    // The decoded texts travel back in results: encoding must take any of them.
    (void)veltrane::kafka::EncodeResult(
        req->id, veltrane::domain::Result{403, req->data + req->request_url}, std::nullopt);
  }
  return 0;
}
