// The HTTP/2 settings of the service's gRPC connections, as channel arguments.
#pragma once

#include <array>
#include <utility>

namespace veltrane::grpcapi {

// Each stream gets a fixed 4 MiB receive window instead of one grown by bandwidth probes: a grown
// window let gRPC buffer tens of MiB of an upload that the DLP server takes more slowly than the
// caller sends it, for every upload at once. 4 MiB still carries ~400 MiB/s over a 10 ms round
// trip.
inline constexpr std::array<std::pair<const char*, int>, 2> kTransportArgs = {{
    {"grpc.http2.bdp_probe", 0},              // GRPC_ARG_HTTP2_BDP_PROBE
    {"grpc.http2.lookahead_bytes", 4 << 20},  // GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES
}};

}  // namespace veltrane::grpcapi
