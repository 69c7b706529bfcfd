#include "kafka/flow.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>

#include "domain/domain.h"
#include "log/json.h"

namespace veltrane::kafka {
namespace {

namespace json = boost::json;

constexpr auto kReadWait = std::chrono::milliseconds(500);
// After a failed read, a pause keeps a broken broker from spinning the task.
constexpr auto kReadErrorPause = std::chrono::milliseconds(200);
// At shutdown, how long results on their way may still take to be delivered.
constexpr auto kResultsDrainWait = std::chrono::seconds(10);

// The value of a key: an exact match first, else one that differs only in letter case; of
// several such keys the later one counts.
const json::value* Lookup(const json::object& obj, std::string_view name) {
  const json::value* exact = nullptr;
  const json::value* folded = nullptr;
  for (const auto& kv : obj) {
    if (kv.key() == name)
      exact = &kv.value();
    else if (domain::EqualFold(kv.key(), name))
      folded = &kv.value();
  }
  return exact != nullptr ? exact : folded;
}

std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
    default:
      return "null";
  }
}

Error TypeError(const json::value& v, std::string_view key, std::string_view type) {
  return Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v), key, type));
}

Expected<json::object> ParseObject(std::string_view text, bool* is_null) {
  boost::system::error_code ec;
  json::parse_options opts;
  json::value v = json::parse(text, ec, {}, opts);
  if (ec) return Fail(fmt::format("invalid JSON: {}", ec.message()));
  *is_null = v.is_null();
  if (v.is_null()) return json::object();
  if (!v.is_object())
    return Fail(fmt::format("json: cannot unmarshal {} into an object", KindName(v)));
  return std::move(v.as_object());
}

Status String(const json::object& obj, std::string_view key, std::string& out) {
  const json::value* v = Lookup(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(TypeError(*v, key, "string"));
  out = std::string(v->as_string());
  return {};
}

Status Bool(const json::object& obj, std::string_view key, bool& out) {
  const json::value* v = Lookup(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return Fail(TypeError(*v, key, "bool"));
  out = v->as_bool();
  return {};
}

Status ID(const json::object& obj, domain::UUID& out) {
  const json::value* v = Lookup(obj, "id");
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(TypeError(*v, "id", "uuid"));
  auto id = domain::ParseUUID(std::string_view(v->as_string()));
  if (!id) {
    return Fail(fmt::format("invalid UUID {}", log::JSONString(std::string_view(v->as_string()))));
  }
  out = *id;
  return {};
}

// Standard Base64 with padding; line breaks are skipped.
Expected<std::string> DecodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0)
    return Fail(fmt::format("illegal base64 data at input byte {}", clean.size() / 4 * 4));
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      if (c == '=' && i + 4 == clean.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = value(c);
      if (v[k] < 0 || pad > 0)
        return Fail(fmt::format("illegal base64 data at input byte {}", i + k));
    }
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace

Expected<domain::UUID> DecodeMessageID(std::string_view text) {
  bool null = false;
  auto obj = ParseObject(text, &null);
  if (!obj) return std::unexpected(obj.error());
  domain::UUID id{};
  if (auto st = ID(*obj, id); !st) return std::unexpected(st.error());
  return id;
}

Expected<InspectionRequest> DecodeRequest(std::string_view text, bool file) {
  bool null = false;
  auto obj = ParseObject(text, &null);
  if (!obj) return std::unexpected(obj.error());
  InspectionRequest r;
  Status st;
  if (!(st = ID(*obj, r.id)) || !(st = Bool(*obj, "is_fast_mode", r.is_fast_mode)) ||
      !(st = String(*obj, "request_method", r.request_method)) ||
      !(st = String(*obj, "request_url", r.request_url)) ||
      !(st = String(*obj, "client_ip", r.client_ip)) ||
      !(st = String(*obj, "username", r.username))) {
    return std::unexpected(st.error());
  }
  if (file && !(st = String(*obj, "filename", r.filename))) return std::unexpected(st.error());
  if (!(st = String(*obj, "data", r.data))) return std::unexpected(st.error());
  if (file) {
    auto bytes = DecodeBase64(r.data);
    if (!bytes) return std::unexpected(bytes.error());
    r.data = std::move(*bytes);
  }
  return r;
}

std::string EncodeResult(const domain::UUID& id, const std::optional<domain::Result>& result,
                         const std::optional<Error>& err) {
  const log::JSONEscape go{true};
  std::string out = "{\"id\":";
  log::AppendJSONString(out, domain::FormatUUID(id), go);
  out +=
      fmt::format(",\"status_code\":{},\"inspection_message\":", result ? result->status_code : 0);
  log::AppendJSONString(out, result ? result->message : "", go);
  if (err && !err->Text().empty()) {
    out += ",\"error\":";
    log::AppendJSONString(out, err->Text(), go);
  }
  out += '}';
  return out;
}

Flow::Flow(const log::Logger& service_logger, const dlp::Inspector& it, ResultWriter& writer,
           std::unique_ptr<MessageReader> reader, FlowLimits limits, FlowCounters counters)
    : logger_(service_logger.Named(kFlowLoggerName)),
      it_(it),
      writer_(writer),
      reader_(std::move(reader)),
      limits_(limits),
      counters_(std::move(counters)) {
  if (limits_.records == 0) limits_.records = FlowLimits{}.records;
  if (limits_.bytes == 0) limits_.bytes = FlowLimits{}.bytes;
  if (limits_.workers == 0) {
    // Inspections block on the DLP server: a few per core keep the cores busy.
    limits_.workers = std::clamp<size_t>(4 * std::thread::hardware_concurrency(), 4, 64);
  }
  limits_.workers = std::min(limits_.workers, limits_.records);
}

Flow::~Flow() {
  if (!drained_) Drain(std::chrono::steady_clock::now() + kResultsDrainWait);
}

Flow::DrainReport Flow::Drain(std::chrono::steady_clock::time_point deadline) {
  DrainReport report;
  if (drained_) return report;
  drained_ = true;
  fetching_ = false;
  room_.notify_all();
  if (task_.joinable()) task_.join();
  size_t at_start = 0;
  {
    // The records read are answered while there is time.
    std::unique_lock lock(mu_);
    at_start = in_flight_;
    room_.wait_until(lock, deadline, [&] { return queue_.empty(); });
    stop_ = true;  // under the lock: no waiter may miss it between its check and its wait
  }
  room_.notify_all();
  work_.notify_all();
  for (auto& w : workers_) w.join();
  // Records still queued were never inspected; results not delivered in time are given up. Both
  // stay uncommitted and are read again.
  const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                             std::chrono::steady_clock::duration::zero());
  const size_t given_up =
      writer_.Close(std::chrono::duration_cast<std::chrono::milliseconds>(left));
  if (given_up > 0 && counters_.given_up) counters_.given_up(given_up);
  std::lock_guard lock(mu_);
  report.cut = static_cast<int64_t>(queue_.size() + given_up);
  report.finished = std::max<int64_t>(0, static_cast<int64_t>(at_start) - report.cut);
  return report;
}

void Flow::Fetch(const Context& ctx) {
  for (size_t i = 0; i < limits_.workers; ++i) workers_.emplace_back([this, ctx] { Work(ctx); });
  task_ = std::thread([this, ctx] { Loop(ctx); });
}

void Flow::Release(size_t bytes) {
  std::lock_guard lock(mu_);
  --in_flight_;
  in_flight_bytes_ -= bytes;
  room_.notify_one();  // only the fetch task waits for room
}

void Flow::Loop(Context) {
  while (fetching_) {
    {
      // Room in the window first; a record larger than the byte window is taken alone.
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] {
        return !fetching_ || (in_flight_ < limits_.records &&
                              (in_flight_ == 0 || in_flight_bytes_ < limits_.bytes));
      });
      if (!fetching_) return;
    }
    auto msg = reader_->Read(kReadWait);
    if (!msg) {
      logger_.Errorf("{}", msg.error().Text());
      std::this_thread::sleep_for(kReadErrorPause);
      continue;
    }
    if (!*msg) continue;
    if (counters_.read) counters_.read();
    std::lock_guard lock(mu_);
    ++in_flight_;
    in_flight_bytes_ += (*msg)->value.size();
    queue_.push_back(std::move(**msg));
    work_.notify_one();
  }
}

void Flow::Work(Context ctx) {
  while (true) {
    Message msg;
    {
      std::unique_lock lock(mu_);
      work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      msg = std::move(queue_.front());
      queue_.pop_front();
      if (queue_.empty()) room_.notify_all();  // a drain waits for the queue to empty
    }
    // What the commit needs of the record: its place, not its bytes.
    const Message place{{}, {}, msg.partition, msg.offset};
    const size_t bytes = msg.value.size();
    Handle(ctx, msg, [this, place, bytes] {
      // Answered: only now may its offset be committed (once its predecessors are too).
      reader_->Done(place);
      if (counters_.committed) counters_.committed();
      Release(bytes);
    });
  }
}

std::function<void()> Flow::Delivered(std::function<void()> finished) const {
  return [this, finished = std::move(finished)] {
    if (counters_.written) counters_.written();
    if (finished) finished();
  };
}

void Flow::Handle(const Context& task_ctx, const Message& msg, std::function<void()> finished) {
  // One record's failure stays with that record: escaping, it would end the process, and a
  // restart would meet the same record again.
  std::string what;
  try {
    HandleRecord(task_ctx, msg, finished);
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  try {
    auto id = DecodeMessageID(msg.value);
    const std::string id_text = id ? domain::FormatUUID(*id) : std::string();
    logger_.Errorf("{}: {}, message id: {}", kErrHandleFailed, what, id_text);
    if (!id) {
      if (finished) finished();
      return;
    }
    const Error err(fmt::format("{}: {}", kErrHandleFailed, what));
    writer_.Send(EncodeResult(*id, std::nullopt, err), id_text, logger_, Delivered(finished));
  } catch (...) {
    logger_.Errorf("{}: {}", kErrHandleFailed, what);
  }
}

void Flow::HandleRecord(const Context& task_ctx, const Message& msg,
                        const std::function<void()>& finished) {
  auto id = DecodeMessageID(msg.value);
  if (!id) {
    logger_.Errorf("id unmarshal error: {}", id.error().Text());
    if (finished) finished();  // no answer can be addressed: nothing owed
    return;
  }
  const std::string id_text = domain::FormatUUID(*id);
  auto send = [&](const std::optional<domain::Result>& result, const std::optional<Error>& err) {
    writer_.Send(EncodeResult(*id, result, err), id_text, logger_, Delivered(finished));
  };
  // A record that is not a request still gets its error result.
  auto refuse = [&](const Error& err) {
    if (counters_.refused) counters_.refused();
    send(std::nullopt, err);
  };

  std::optional<std::string> data_type;
  for (const auto& [k, v] : msg.headers) {
    if (k == kDataTypeHeader) data_type = v;  // the last occurrence counts
  }
  if (!data_type) {
    logger_.Errorf("incorrect data type, message id: {}", id_text);
    refuse(Error(std::string(kErrIncorrectDataType)));
    return;
  }
  const bool file = *data_type == kDataTypeFile;
  if (!file && *data_type != kDataTypeText) {
    logger_.Errorf("invalid data type, message id: {}", id_text);
    refuse(Error(std::string(kErrInvalidDataType)));
    return;
  }
  auto req = DecodeRequest(msg.value, file);
  if (!req) {
    logger_.Errorf("unmarshal error: {}, message id: {}", req.error().Text(), id_text);
    refuse(Error::Wrap(kErrUnmarshal, req.error()));
    return;
  }

  // The inspection is never cut short by the task: no deadline, no cancellation.
  Context ctx;
  ctx.logger = task_ctx.logger;
  Expected<domain::Result> result = Fail("not inspected");
  std::string_view op;
  if (file && req->is_fast_mode) {
    op = "SendFileToFastInspection";
    result =
        it_.SendFileToFastInspection(ctx, req->request_method, req->request_url, req->client_ip,
                                     req->username, req->filename, std::move(req->data));
  } else if (file) {
    op = "SendFileToFullInspection";
    result =
        it_.SendFileToFullInspection(ctx, req->request_method, req->request_url, req->client_ip,
                                     req->username, req->filename, std::move(req->data));
  } else if (req->is_fast_mode) {
    op = "SendTextToFastInspection";
    result = it_.SendTextToFastInspection(ctx, req->request_method, req->request_url,
                                          req->client_ip, req->username, std::move(req->data));
  } else {
    op = "SendTextToFullInspection";
    result = it_.SendTextToFullInspection(ctx, req->request_method, req->request_url,
                                          req->client_ip, req->username, std::move(req->data));
  }
  if (!result) {
    logger_.Errorf("{} error: {}, message id: {}", op, result.error().Text(), id_text);
    send(std::nullopt, result.error());
    return;
  }
  send(*result, std::nullopt);
}

}  // namespace veltrane::kafka
