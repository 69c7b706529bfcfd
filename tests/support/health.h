// The standard gRPC health check (grpc.health.v1.Health/Check) as any client makes it, without its
// generated code: 1 SERVING, 2 NOT_SERVING, 0 UNKNOWN; a negative gRPC code when the call failed.
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <string>
#include <vector>

namespace veltrane::testing {

inline int HealthOf(int port, const std::string& service) {
  auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       ::grpc::InsecureChannelCredentials());
  ::grpc::GenericStub stub(channel);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  ::grpc::CompletionQueue cq;
  // HealthCheckRequest{service}: field 1, length-delimited.
  const std::string request = std::string(1, '\x0A') + static_cast<char>(service.size()) + service;
  ::grpc::Slice slice(request);
  ::grpc::ByteBuffer in(&slice, 1);
  auto call = stub.PrepareUnaryCall(&ctx, "/grpc.health.v1.Health/Check", in, &cq);
  call->StartCall();
  ::grpc::ByteBuffer out;
  ::grpc::Status status;
  call->Finish(&out, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  if (!status.ok()) return -static_cast<int>(status.error_code());
  std::vector<::grpc::Slice> slices;
  (void)out.Dump(&slices);
  std::string answer;
  for (const auto& s : slices) answer.append(reinterpret_cast<const char*>(s.begin()), s.size());
  // HealthCheckResponse{status}: field 1, varint; absent when 0.
  return answer.size() == 2 && answer[0] == '\x08' ? answer[1] : 0;
}

}  // namespace veltrane::testing
