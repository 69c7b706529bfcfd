// veltrane-cli: inspects a text or a file through a running veltrane service and prints the
// verdict. Exit status: 0 pass, 1 blocked, 2 error.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "domain/pem.h"
#include "veltrane/veltrane.grpc.pb.h"

namespace {

constexpr int kPass = 0;
constexpr int kBlocked = 1;
constexpr int kError = 2;

constexpr const char* kUsage = R"(usage: veltrane-cli [options] (--text TEXT | --file PATH)

Inspects a text (InspectText) or a file (InspectFile, streamed in chunks) and prints the verdict.
Exit status: 0 pass, 1 blocked, 2 error.

  --addr HOST:PORT     service address (default 127.0.0.1:50051)
  --org ID             organization id (default demo)
  --mode fast|full     inspection mode (default fast)
  --method METHOD      HTTP method of the carrying request (default POST)
  --url URL            URL of the carrying request (default http://chat.example/messages)
  --meta KEY=VALUE     metadata for the template (repeatable), e.g. --meta user_name=alice
  --legacy             use SendTextToInspection / SendFileToInspection (fast check only)
  --client-ip IP       client IP for --legacy
  --user NAME          user name for --legacy
  --mime TYPE          media type of the file (default application/octet-stream)
  --chunk BYTES        upload chunk size (default 65536, at most 4 MiB)
  --timeout DURATION   deadline of the call (default 30s)
  --ca PATH --cert PATH --key PATH   mutual TLS towards the service
)";

// The defaults are also printed in kUsage, so change both together. text and file are optional so
// that an empty --text still counts as given.
struct Options {
  std::string addr = "127.0.0.1:50051";
  std::string org = "demo";
  std::string mode = "fast";
  std::string method = "POST";
  std::string url = "http://chat.example/messages";
  std::map<std::string, std::string> meta;
  bool legacy = false;
  std::string client_ip, user, mime = "application/octet-stream";
  size_t chunk = 64 << 10;
  std::string timeout = "30s";
  std::string ca, cert, key;
  std::optional<std::string> text, file;
};

// For calls that answer with an Empty message the status is the verdict: PERMISSION_DENIED is a
// block with its reason in the message, and another failure is an error. Verdicts go to standard
// output, errors to standard error.
int Report(const grpc::Status& st) {
  if (st.ok()) {
    std::cout << "PASS\n";
    return kPass;
  }
  if (st.error_code() == grpc::StatusCode::PERMISSION_DENIED) {
    std::cout << "BLOCKED\n" << st.error_message() << "\n";
    return kBlocked;
  }
  std::cerr << "error: code " << st.error_code() << ": " << st.error_message() << "\n";
  return kError;
}

// The legacy calls carry the verdict in the response: a status_code of 204 passes, 300 or 403 is a
// block. The response is read only when the call succeeded; a failed call goes to Report, where
// PERMISSION_DENIED still means blocked.
int ReportResponse(const grpc::Status& st, const veltrane::InspectionResponse& resp) {
  if (!st.ok()) return Report(st);
  if (resp.status_code() < 300) {
    std::cout << "PASS (" << resp.status_code() << ")\n";
    return kPass;
  }
  std::cout << "BLOCKED (" << resp.status_code() << ")\n" << resp.inspection_message() << "\n";
  return kBlocked;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves i past it, so the loop does not read it as an option. The
    // argument is taken as it stands, dashes included: "--text --file" makes "--file" the text.
    // With none left the program exits with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::cerr << "option " << a << " needs a value\n" << kUsage;
        std::exit(kError);
      }
      return args[++i];
    };
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return kPass;
    } else if (a == "--addr")
      o.addr = value();
    else if (a == "--org")
      o.org = value();
    else if (a == "--mode")
      o.mode = value();
    else if (a == "--method")
      o.method = value();
    else if (a == "--url")
      o.url = value();
    else if (a == "--meta") {
      const std::string kv = value();
      // Splits at the first '=', so the value may hold more of them: a=b=c gives key a and value
      // b=c. A repeated key keeps its last value.
      const auto eq = kv.find('=');
      if (eq == std::string::npos) {
        std::cerr << "--meta takes KEY=VALUE\n";
        return kError;
      }
      o.meta[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else if (a == "--legacy")
      o.legacy = true;
    else if (a == "--client-ip")
      o.client_ip = value();
    else if (a == "--user")
      o.user = value();
    else if (a == "--mime")
      o.mime = value();
    else if (a == "--chunk")
      o.chunk = std::stoul(value());
    else if (a == "--timeout")
      o.timeout = value();
    else if (a == "--ca")
      o.ca = value();
    else if (a == "--cert")
      o.cert = value();
    else if (a == "--key")
      o.key = value();
    else if (a == "--text")
      o.text = value();
    else if (a == "--file")
      o.file = value();
    else {
      std::cerr << "unknown option " << a << "\n" << kUsage;
      return kError;
    }
  }
  // Equal means both were given or neither was.
  if (o.text.has_value() == o.file.has_value()) {
    std::cerr << "give exactly one of --text and --file\n" << kUsage;
    return kError;
  }
  // gRPC refuses received messages over 4 MiB by default; 1 KiB is left for the encoding around
  // the chunk, so at most 4194304 - 1024 = 4193280 bytes pass.
  if (o.chunk == 0 || o.chunk > (4u << 20) - 1024) {
    std::cerr << "--chunk must be between 1 and 4 MiB less 1 KiB\n";
    return kError;
  }
  auto timeout = veltrane::config::ParseDuration(o.timeout);
  if (!timeout) {
    std::cerr << "--timeout: " << timeout.error().Text() << "\n";
    return kError;
  }
  // Checked even with --legacy, whose requests carry no mode.
  veltrane::InspectionMode mode = veltrane::INSPECTION_MODE_FAST;
  if (o.mode == "full")
    mode = veltrane::INSPECTION_MODE_FULL;
  else if (o.mode != "fast") {
    std::cerr << "--mode must be fast or full\n";
    return kError;
  }

  // --ca alone decides on TLS; without it the channel is plaintext.
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (!o.ca.empty()) {
    grpc::SslCredentialsOptions tls;
    auto ca = veltrane::domain::ReadFile(o.ca);
    // A certificate or key that was not given counts as read, so --ca works without a client
    // certificate. Only a named file that cannot be read stops the program.
    auto cert =
        o.cert.empty() ? veltrane::Expected<std::string>("") : veltrane::domain::ReadFile(o.cert);
    auto key =
        o.key.empty() ? veltrane::Expected<std::string>("") : veltrane::domain::ReadFile(o.key);
    if (!ca || !cert || !key) {
      std::cerr << "cannot read the TLS files\n";
      return kError;
    }
    tls.pem_root_certs = *ca;
    tls.pem_cert_chain = *cert;
    tls.pem_private_key = *key;
    creds = grpc::SslCredentials(tls);
  }
  // Creating the channel does not connect yet: an address nobody answers shows up as the status of
  // the call.
  auto stub = veltrane::Veltrane::NewStub(grpc::CreateChannel(o.addr, creds));
  grpc::ClientContext ctx;
  // One deadline covers the whole call, upload included: with the default, a file must be read,
  // sent and judged within 30 s of this line.
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(*timeout));

  if (o.text) {
    if (o.legacy) {
      // The legacy requests have no place for --org, --mode or --meta; --client-ip and --user are
      // sent only in them.
      veltrane::SendTextToInspectionRequest req;
      req.set_request_method(o.method);
      req.set_request_url(o.url);
      req.set_client_ip(o.client_ip);
      req.set_username(o.user);
      req.set_data(*o.text);
      veltrane::InspectionResponse resp;
      auto st = stub->SendTextToInspection(&ctx, req, &resp);
      return ReportResponse(st, resp);
    }
    veltrane::InspectTextRequest req;
    req.set_organization_id(o.org);
    req.set_mode(mode);
    req.set_http_method(o.method);
    req.set_http_url(o.url);
    req.set_content(*o.text);
    for (const auto& [k, v] : o.meta) (*req.mutable_metadata())[k] = v;
    google::protobuf::Empty out;
    return Report(stub->InspectText(&ctx, req, &out));
  }

  // Opened at its end so that tellg gives the size; the seek below goes back to the start for
  // reading.
  std::ifstream in(*o.file, std::ios::binary | std::ios::ate);
  if (!in) {
    std::cerr << "cannot open " << *o.file << "\n";
    return kError;
  }
  const auto size = static_cast<int64_t>(in.tellg());
  in.seekg(0);
  // Only the last part of the path is sent: /tmp/a.txt goes as a.txt, and a path without a slash
  // goes whole.
  const std::string name =
      o.file->substr(o.file->rfind('/') == std::string::npos ? 0 : o.file->rfind('/') + 1);
  if (o.legacy) {
    // The whole file is held in memory and sent as one message, so --chunk and --mime play no part
    // here.
    veltrane::SendFileToInspectionRequest req;
    req.set_request_method(o.method);
    req.set_request_url(o.url);
    req.set_client_ip(o.client_ip);
    req.set_username(o.user);
    req.set_filename(name);
    std::string data(static_cast<size_t>(size), '\0');
    in.read(data.data(), size);
    req.set_data(std::move(data));
    veltrane::InspectionResponse resp;
    return ReportResponse(stub->SendFileToInspection(&ctx, req, &resp), resp);
  }
  google::protobuf::Empty out;
  // out and ctx must outlive the writer: the answer is put into out when the call finishes.
  auto writer = stub->InspectFile(&ctx, &out);
  // The first message carries the file info and no content; the chunks follow in file order.
  veltrane::InspectFileRequest first;
  auto* info = first.mutable_fileinfo();
  info->set_organization_id(o.org);
  info->set_mode(mode);
  info->set_http_method(o.method);
  info->set_http_url(o.url);
  info->set_filesize(size);
  info->set_mime_type(o.mime);
  info->set_name(name);
  for (const auto& [k, v] : o.meta) (*info->mutable_metadata())[k] = v;
  bool ok = writer->Write(first);
  std::string buf(o.chunk, '\0');
  // A short last read ends the stream but still leaves its bytes in gcount, so they are sent
  // before the condition is tested again: 150000 bytes go as 65536, 65536 and 18928. An exact
  // multiple ends with a read of 0 bytes at the break, and an empty file sends no chunk.
  while (ok && in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n <= 0) break;
    veltrane::InspectFileRequest msg;
    msg.set_chunk(buf.data(), static_cast<size_t>(n));
    // False means the stream is broken or the service has already ended the call, perhaps with its
    // verdict, so the rest is not sent.
    ok = writer->Write(msg);
  }
  // Tells the service that no more chunks come. Its result is not needed: Finish waits for the
  // final status and gives it also when a write failed, so an early block is still reported as
  // one.
  writer->WritesDone();
  return Report(writer->Finish());
}
