// The HTTP/2 settings of the service's gRPC connections, as channel arguments.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace veltrane::grpcapi {

inline constexpr int64_t kMinStreamWindow = int64_t{64} << 10;  // HTTP/2's own initial window
inline constexpr int64_t kMaxStreamWindow = int64_t{4} << 20;

// What one upload may have buffered by gRPC before the service reads it: a fixed receive window
// per stream, sized from the cap on upload bytes so that the windows of the uploads admitted fit
// in it (1 MiB for the default 64 MiB; 1 MiB still carries ~100 MiB/s over a 10 ms round trip).
// A window grown by bandwidth probes let gRPC buffer tens of MiB of an upload that the DLP
// server takes more slowly than the caller sends it, for every upload at once.
constexpr int64_t StreamWindowBytes(int64_t max_upload_bytes) {
  return std::clamp(max_upload_bytes / 64, kMinStreamWindow, kMaxStreamWindow);
}

inline std::array<std::pair<const char*, int>, 2> TransportArgs(int64_t max_upload_bytes) {
  return {{
      {"grpc.http2.bdp_probe", 0},  // GRPC_ARG_HTTP2_BDP_PROBE
      {"grpc.http2.lookahead_bytes",
       static_cast<int>(StreamWindowBytes(max_upload_bytes))},  // ..._STREAM_LOOKAHEAD_BYTES
  }};
}

}  // namespace veltrane::grpcapi
