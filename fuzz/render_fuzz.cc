// Rendering an ICAP request from any template with any caller values. The input is the template
// and the values, separated by NUL bytes: template, method, URL, content, client IP, user name,
// file name; a missing value is empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "icap/icap.h"

namespace {

std::vector<std::string> Fields(const uint8_t* data, size_t size) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && out.size() < 7) {
      out.emplace_back();
    } else {
      out.back().push_back(static_cast<char>(data[i]));
    }
  }
  out.resize(7);
  return out;
}

veltrane::icap::HostInfo FixedHost() {
  return {[] { return std::string("gw1"); },
          []() -> veltrane::Expected<std::string> { return std::string("192.0.2.20/24"); }};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 << 10) return 0;
  const auto f = Fields(data, size);
  // CRs the operator writes into the template are the template's own; only values are checked.
  if (f[0].find('\r') != std::string::npos) return 0;
  auto tmpl = veltrane::domain::NewTemplate(f[0]);
  if (!tmpl) return 0;
  auto settings = veltrane::domain::NewSettings("192.0.2.1", 1344, "/full", "/fast",
                                                std::make_shared<veltrane::domain::TLS>(), *tmpl);
  if (!settings) return 0;
  auto client = veltrane::icap::Client::New(*settings, std::chrono::seconds(1), FixedHost());
  if (!client) return 0;

  const bool file = !f[6].empty();
  std::unique_ptr<veltrane::domain::ContentStream> content =
      std::make_unique<veltrane::domain::MemoryStream>(f[3]);
  auto req = file ? veltrane::domain::NewFileRequest(f[1], f[2], "full", content,
                                                     static_cast<int64_t>(f[3].size()),
                                                     "application/octet-stream", f[6])
                  : veltrane::domain::NewTextRequest(f[1], f[2], "fast", f[3]);
  if (!req) return 0;
  req->AddMetadata("client_ip", f[4]);
  req->AddMetadata("user_name", f[5]);
  auto rendered = (*client)->Render({}, *req);
  if (!rendered) return 0;
  auto stream = veltrane::icapclient::DumpRequest(*rendered);
  std::string out;
  char buf[997];
  while (true) {
    auto r = stream->Read(buf);
    out.append(buf, r.count);
    if (r.end || r.error) break;
  }
  (void)stream->Close();
  // A caller value never starts a new header line: the ICAP head has no bare CR or LF.
  const size_t head_end = out.find("\r\n\r\n");
  const std::string head = out.substr(0, head_end);
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) std::abort();
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) std::abort();
  }
  return 0;
}
