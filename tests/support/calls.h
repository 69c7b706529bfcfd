// The two calls of the current API as a test makes them: a text, and a file uploaded in chunks.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "veltrane/veltrane.grpc.pb.h"

namespace veltrane::testing {

// The channel connects lazily, so a port where nobody listens shows up in the status of the first
// call and not here.
inline std::unique_ptr<Veltrane::Stub> StubTo(int port) {
  return Veltrane::NewStub(::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                 ::grpc::InsecureChannelCredentials()));
}

inline ::grpc::Status InspectText(Veltrane::Stub& stub, const std::string& text,
                                  const std::string& org = "acme",
                                  std::chrono::seconds deadline = std::chrono::seconds(30)) {
  InspectTextRequest r;
  r.set_organization_id(org);
  r.set_mode(INSPECTION_MODE_FAST);
  r.set_http_method("POST");
  r.set_http_url("http://chat.example/m");
  r.set_content(text);
  ::grpc::ClientContext ctx;
  // A gRPC deadline is a point in time, so the allowance is added to the clock just before the
  // call; past it the call ends with DEADLINE_EXCEEDED.
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  google::protobuf::Empty out;
  return stub.InspectText(&ctx, r, &out);
}

// The first message of an upload: the description of a file of `size` bytes.
inline InspectFileRequest FileDescription(int64_t size, const std::string& name = "notes.txt",
                                          const std::string& org = "acme",
                                          const std::string& mime_type = "text/plain") {
  InspectFileRequest first;
  auto* info = first.mutable_fileinfo();
  info->set_organization_id(org);
  info->set_mode(INSPECTION_MODE_FAST);
  info->set_http_method("PUT");
  info->set_http_url("http://chat.example/f");
  // The size is what the caller declares and is not compared with any chunks, so a test can
  // announce one length and send another.
  info->set_filesize(size);
  info->set_mime_type(mime_type);
  info->set_name(name);
  return first;
}

// `content` in chunks of `chunk` bytes, as a file named `name`.
inline ::grpc::Status InspectFile(Veltrane::Stub& stub, const std::string& content,
                                  const std::string& name = "notes.txt",
                                  size_t chunk = size_t{64} << 10, const std::string& org = "acme",
                                  std::chrono::seconds deadline = std::chrono::seconds(60)) {
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  google::protobuf::Empty out;
  auto writer = stub.InspectFile(&ctx, &out);
  // Write returns false once the stream is broken, for example when the server has already ended
  // the call. Sending stops then, and the reason comes from Finish.
  if (writer->Write(FileDescription(static_cast<int64_t>(content.size()), name, org))) {
    // With the default chunk, 150000 bytes go out as 65536, 65536 and 18928, as substr cuts the
    // last one short. Empty content sends the description alone. The chunk size must be above
    // zero, or the loop would not advance.
    for (size_t at = 0; at < content.size(); at += chunk) {
      InspectFileRequest part;
      part.set_chunk(content.substr(at, chunk));
      if (!writer->Write(part)) break;
    }
    writer->WritesDone();
  }
  return writer->Finish();
}

}  // namespace veltrane::testing
