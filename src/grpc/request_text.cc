#include "grpc/request_text.h"

#include <fmt/format.h>
#include <google/protobuf/stubs/strutil.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace veltrane::grpcapi {
namespace {

// Written out by hand: the reflective printer cost more than the rest of a call record. The text
// is the printer's own (fields in number order, defaults left out, C escapes, map entries sorted
// by key, an entry always with both); a request with fields this build does not know still goes
// through the printer.

std::string Redacted(size_t size) { return fmt::format("<redacted {} bytes>", size); }

void Quoted(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": \"";
  google::protobuf::CEscapeAndAppend(google::protobuf::StringPiece(value.data(), value.size()),
                                     &out);
  out += "\" ";
}

void NonEmpty(std::string& out, std::string_view name, std::string_view value) {
  if (!value.empty()) Quoted(out, name, value);
}

bool HasUnknownFields(const google::protobuf::Message& m) {
  return !m.GetReflection()->GetUnknownFields(m).empty();
}

// The caller's fields, numbers 1 to 4 in both messages of the older API.
template <typename M>
void CallerFields(std::string& out, const M& r) {
  NonEmpty(out, "request_method", r.request_method());
  NonEmpty(out, "request_url", r.request_url());
  NonEmpty(out, "client_ip", r.client_ip());
  NonEmpty(out, "username", r.username());
}

std::string Finish(std::string out) {
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

template <typename M>
std::string Reflected(const M& r, void (M::*set_content)(const std::string&), size_t size) {
  M copy = r;
  (copy.*set_content)(Redacted(size));
  return copy.ShortDebugString();
}

}  // namespace

std::string RequestText(const SendTextToInspectionRequest& r) {
  if (HasUnknownFields(r)) {
    return Reflected(r, &SendTextToInspectionRequest::set_data, r.data().size());
  }
  std::string out;
  out.reserve(128 + r.request_url().size());
  CallerFields(out, r);
  Quoted(out, "data", Redacted(r.data().size()));
  return Finish(std::move(out));
}

std::string RequestText(const SendFileToInspectionRequest& r) {
  if (HasUnknownFields(r)) {
    return Reflected(r, &SendFileToInspectionRequest::set_data, r.data().size());
  }
  std::string out;
  out.reserve(128 + r.request_url().size() + r.filename().size());
  CallerFields(out, r);
  NonEmpty(out, "filename", r.filename());
  Quoted(out, "data", Redacted(r.data().size()));
  return Finish(std::move(out));
}

std::string RequestText(const InspectTextRequest& r) {
  if (HasUnknownFields(r)) {
    return Reflected(r, &InspectTextRequest::set_content, r.content().size());
  }
  std::string out;
  out.reserve(128 + r.http_url().size());
  NonEmpty(out, "organization_id", r.organization_id());
  if (r.mode() != 0) {
    out += "mode: ";
    if (InspectionMode_IsValid(r.mode())) {
      out += InspectionMode_Name(r.mode());
    } else {
      out += std::to_string(r.mode());  // a value from a newer client prints as its number
    }
    out += ' ';
  }
  NonEmpty(out, "http_method", r.http_method());
  NonEmpty(out, "http_url", r.http_url());
  if (!r.metadata().empty()) {
    std::vector<const google::protobuf::MapPair<std::string, std::string>*> entries;
    entries.reserve(r.metadata().size());
    for (const auto& kv : r.metadata()) entries.push_back(&kv);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* kv : entries) {
      out += "metadata { ";
      Quoted(out, "key", kv->first);  // a map entry shows both, even when empty
      Quoted(out, "value", kv->second);
      out += "} ";
    }
  }
  Quoted(out, "content", Redacted(r.content().size()));
  return Finish(std::move(out));
}

}  // namespace veltrane::grpcapi
