#include "kafka/flow.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <future>

#include "audit/digest.h"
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
// How long the reader may take past a drain's deadline to commit and leave its group.
constexpr auto kCloseWait = std::chrono::milliseconds(500);
// How long inspections cut at a drain's deadline may take to notice.
constexpr auto kCutWait = std::chrono::milliseconds(200);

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

Expected<json::object> ParseRecord(std::string_view text) {
  bool null = false;
  return ParseObject(text, &null);
}

Expected<domain::UUID> DecodeMessageID(const json::object& obj) {
  domain::UUID id{};
  if (auto st = ID(obj, id); !st) return std::unexpected(st.error());
  return id;
}

Expected<domain::UUID> DecodeMessageID(std::string_view text) {
  auto obj = ParseRecord(text);
  if (!obj) return std::unexpected(obj.error());
  return DecodeMessageID(*obj);
}

Expected<InspectionRequest> DecodeRequest(std::string_view text, bool file) {
  auto obj = ParseRecord(text);
  if (!obj) return std::unexpected(obj.error());
  return DecodeRequest(*obj, file);
}

Expected<InspectionRequest> DecodeRequest(const json::object& obj, bool file) {
  InspectionRequest r;
  Status st;
  if (!(st = ID(obj, r.id)) || !(st = Bool(obj, "is_fast_mode", r.is_fast_mode)) ||
      !(st = String(obj, "request_method", r.request_method)) ||
      !(st = String(obj, "request_url", r.request_url)) ||
      !(st = String(obj, "client_ip", r.client_ip)) ||
      !(st = String(obj, "username", r.username))) {
    return std::unexpected(st.error());
  }
  if (file && !(st = String(obj, "filename", r.filename))) return std::unexpected(st.error());
  if (!(st = String(obj, "data", r.data))) return std::unexpected(st.error());
  if (file) {
    auto bytes = DecodeBase64(r.data);
    if (!bytes) return std::unexpected(bytes.error());
    r.data = std::move(*bytes);
  }
  return r;
}

namespace {

// Appends `text` as a JSON string of at most `cap` bytes, cut at a character boundary; true when
// it was cut.
bool AppendCapped(std::string& out, std::string_view text, size_t cap, const log::JSONEscape& go) {
  const size_t start = out.size();
  log::AppendJSONString(out, text, go);
  size_t keep = text.size();
  bool cut = false;
  while (out.size() - start > cap) {
    // Escapes are what make a text long: keep the share of it that fits, then check again.
    const size_t encoded = out.size() - start;
    keep = std::min(keep - 1, static_cast<size_t>(static_cast<double>(keep) * cap / encoded));
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    out.resize(start);
    log::AppendJSONString(out, text.substr(0, keep), go);
    cut = true;
  }
  return cut;
}

}  // namespace

std::string EncodeResult(const domain::UUID& id, const std::optional<domain::Result>& result,
                         const std::optional<Error>& err) {
  const log::JSONEscape go{true};
  std::string out = "{\"id\":";
  log::AppendJSONString(out, domain::FormatUUID(id), go);
  out +=
      fmt::format(",\"status_code\":{},\"inspection_message\":", result ? result->status_code : 0);
  if (AppendCapped(out, result ? result->message : "", kMaxResultTextBytes, go)) {
    out += fmt::format(",\"{}\":true", kResultCutKey);
  }
  if (err && !err->Text().empty()) {
    out += ",\"error\":";
    AppendCapped(out, err->Text(), kMaxResultErrorBytes, go);
  }
  out += '}';
  return out;
}

Flow::Flow(const log::Logger& service_logger, const dlp::Inspector& it, ResultWriter& writer,
           std::unique_ptr<MessageReader> reader, FlowLimits limits, FlowCounters counters,
           exec::Pool* pool, FlowAudit audit)
    : logger_(service_logger.Named(kFlowLoggerName)),
      it_(it),
      writer_(writer),
      reader_(std::move(reader)),
      limits_(limits),
      counters_(std::move(counters)),
      audit_(std::move(audit)),
      own_pool_(pool == nullptr ? std::make_unique<exec::Pool>() : nullptr),
      pool_(pool == nullptr ? own_pool_.get() : pool) {
  if (limits_.records == 0) limits_.records = FlowLimits{}.records;
  if (limits_.bytes == 0) limits_.bytes = FlowLimits{}.bytes;
}

Flow::~Flow() {
  Drain(std::chrono::steady_clock::now() + kResultsDrainWait);
  // Calls the drain could not wait for still hold the flow: the pool is left only once they end.
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return running_ == 0; });
}

Flow::DrainReport Flow::Drain(std::chrono::steady_clock::time_point deadline) {
  DrainReport report;
  {
    std::lock_guard lock(mu_);
    if (drained_) return report;
    drained_ = true;
    fetching_ = false;
  }
  changed_.notify_all();
  if (task_.joinable()) task_.join();

  std::unique_lock lock(mu_);
  const size_t at_start = in_flight_;
  const int64_t finished_before = finished_;
  // The records read are answered while there is time.
  changed_.wait_until(lock, deadline, [&] { return in_flight_ == 0; });
  if (running_ > 0) {
    // Past the deadline the inspections still running end at their next wait; a record cut so
    // gets no answer and stays uncommitted, to be read again.
    cut_ = true;
    for (exec::Waiter* w : waiting_) w->Wake();
    changed_.wait_until(lock, std::chrono::steady_clock::now() + kCutWait,
                        [&] { return running_ == 0; });
  }
  lock.unlock();
  // Results not delivered by now are given up: their records stay uncommitted too.
  const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                             std::chrono::steady_clock::duration::zero());
  const size_t given_up =
      writer_.Close(std::chrono::duration_cast<std::chrono::milliseconds>(left));
  if (given_up > 0 && counters_.given_up) counters_.given_up(given_up);
  // What is finished is committed, and the group hears that this member leaves. A broker that
  // does not answer cannot hold the process past the drain's bound.
  if (reader_) {
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    std::thread([reader = reader_, closed] {
      reader->Close();
      closed->set_value();
    }).detach();
    if (done.wait_until(std::max(deadline, std::chrono::steady_clock::now()) + kCloseWait) !=
        std::future_status::ready) {
      logger_.Error(kMsgCloseAbandoned);
    }
  }
  lock.lock();
  report.finished = finished_ - finished_before;
  report.cut = std::max<int64_t>(0, static_cast<int64_t>(at_start) - report.finished);
  return report;
}

void Flow::Fetch(const Context& ctx) {
  task_ = std::thread([this, ctx] { Loop(ctx); });
}

void Flow::Release(size_t records, size_t bytes, const std::shared_ptr<size_t>& held) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    in_flight_ -= records;
    in_flight_bytes_ -= bytes + (held ? *held : 0);
    wake = Wanted();
  }
  if (wake) changed_.notify_all();
}

bool Flow::Room() const {
  // A record larger than the byte window is taken alone.
  return in_flight_ < limits_.records && (in_flight_ == 0 || in_flight_bytes_ < limits_.bytes);
}

bool Flow::Refilled() const {
  return in_flight_ == 0 ||
         (in_flight_ + std::max<size_t>(1, limits_.records / 8) <= limits_.records &&
          in_flight_bytes_ + limits_.bytes / 8 < limits_.bytes);
}

void Flow::Loop(Context ctx) {
  // The calls carry the task's logger, never its waiter or deadline.
  Context task_ctx;
  task_ctx.logger = ctx.logger;
  while (true) {
    {
      // Room in the window first.
      std::unique_lock lock(mu_);
      if (fetching_ && !Room()) {
        loop_waiting_ = true;
        changed_.wait(lock, [&] { return !fetching_ || Refilled(); });
        loop_waiting_ = false;
      }
      if (!fetching_) return;
    }
    auto msg = reader_->Read(kReadWait);
    if (!msg) {
      logger_.Errorf("{}", msg.error().Text());
      std::this_thread::sleep_for(kReadErrorPause);
      continue;
    }
    if (!*msg) continue;
    {
      std::lock_guard lock(mu_);
      // Read while a drain began: left unanswered and uncommitted, to be read again.
      if (!fetching_) return;
      ++in_flight_;
      ++running_;
      in_flight_bytes_ += (*msg)->value.size() + kMaxResultBytes;  // see Run
    }
    if (counters_.read) counters_.read();
    const auto read_at =
        audit_.auditors != nullptr ? audit::Clock::now() : audit::Clock::time_point{};
    pool_->Spawn([this, task_ctx, m = std::move(**msg), read_at](exec::Waiter& w) mutable {
      Run(task_ctx, std::move(m), w, read_at);
    });
  }
}

void Flow::Run(const Context& task_ctx, Message msg, exec::Waiter& w,
               audit::Clock::time_point read_at) {
  Context ctx = task_ctx;
  ctx.waiter = &w;
  ctx.cancelled = [this] { return cut_.load(std::memory_order_relaxed); };
  ctx.cancel_wakes_waiter = true;
  {
    std::lock_guard lock(mu_);
    waiting_.insert(&w);
  }
  // What the commit needs of the record: its place, not its bytes.
  const Message place{{}, {}, msg.partition, msg.offset};
  const size_t bytes = msg.value.size();
  auto held = std::make_shared<size_t>(kMaxResultBytes);
  Process(
      ctx, msg,
      [this, place, bytes, held](bool finished) {
        if (finished) {
          // Answered: only now may its offset be committed (once its predecessors are too).
          reader_->Done(place);
          if (counters_.committed) counters_.committed();
          std::lock_guard lock(mu_);
          ++finished_;
        }
        Release(1, bytes, held);
      },
      held, read_at);
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    waiting_.erase(&w);
    --running_;
    wake = drained_;  // only a drain waits for the calls to return
  }
  if (wake) changed_.notify_all();
}

void Flow::Send(const domain::UUID& id, const std::string& id_text,
                const std::optional<domain::Result>& result, const std::optional<Error>& err,
                const std::function<void(bool)>& ended, const std::shared_ptr<size_t>& held) {
  std::string value = EncodeResult(id, result, err);
  if (held) {
    // The room kept for the largest result gives way to this one's size.
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      in_flight_bytes_ -= *held;
      *held = value.size();
      in_flight_bytes_ += *held;
      wake = Wanted();
    }
    if (wake) changed_.notify_all();
  }
  writer_.Send(
      std::move(value),
      [id] { return EncodeResult(id, std::nullopt, Error(std::string(kErrResultRefused))); },
      id_text, logger_,
      [this, ended](Answer answer) {
        if (answer != Answer::kResult && counters_.undeliverable) {
          counters_.undeliverable();
        }
        if (answer != Answer::kNone && counters_.written) counters_.written();
        if (ended) ended(true);
      });
}

void Flow::Handle(const Context& ctx, const Message& msg, std::function<void(bool)> ended) {
  Process(ctx, msg, ended, nullptr, audit::Clock::now());
}

void Flow::Decide(const audit::Auditor* auditor, audit::Decision* d,
                  std::optional<domain::Result>& result, std::optional<Error>& err) {
  if (d == nullptr) return;
  std::string_view enforced = audit::kError;
  if (result) {
    enforced = result->IsSuccess()     ? audit::kPass
               : result->IsForbidden() ? audit::kBlock
                                       : audit::kError;
  } else if (d->outcome == audit::kInvalid) {
    enforced = audit::kInvalid;  // the caller's error, not a verdict: stays as it is
  }
  // A block page is the server's text about the content: never in a record.
  if (err) d->reason = err->Text();
  d->outcome = audit::Answered(d->monitor, enforced);
  if (d->monitor) {
    d->enforced_outcome = enforced;
    if (d->outcome != enforced) {
      result = domain::Result{200, ""};
      err.reset();
    }
  }
  d->status = std::to_string(result ? result->status_code : 0);
  auditor->Record(*d);
}

void Flow::Process(const Context& task_ctx, const Message& msg,
                   const std::function<void(bool)>& ended, const std::shared_ptr<size_t>& held,
                   audit::Clock::time_point read_at) {
  // The auditor in force when the record is taken: a reload does not change it midway.
  const auto auditor = audit_.auditors != nullptr ? audit_.auditors->Get() : nullptr;
  std::optional<audit::Decision> decision;
  if (auditor != nullptr) {
    audit::Decision& d = decision.emplace();
    d.arrived = read_at;
    d.started = audit::Clock::now();
    d.front_end = audit::kFrontEndKafka;
    d.call = std::string(audit::kCallKafka);
    d.topic = audit_.topic;
    d.partition = msg.partition;
    d.offset = msg.offset;
    d.monitor = auditor->Monitored({});
  }
  audit::Decision* d = decision ? &*decision : nullptr;
  // One record's failure stays with that record: escaping, it would end the process, and a
  // restart would meet the same record again.
  std::string what;
  try {
    HandleRecord(task_ctx, msg, ended, held, d, auditor.get());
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
    std::optional<domain::Result> result;
    std::optional<Error> err = Error(fmt::format("{}: {}", kErrHandleFailed, what));
    if (d != nullptr) {
      d->request_id = id_text;
      d->outcome = {};
      Decide(auditor.get(), d, result, err);
    }
    if (!id) {
      if (ended) ended(true);
      return;
    }
    Send(*id, id_text, result, err, ended, held);
  } catch (...) {
    logger_.Errorf("{}: {}", kErrHandleFailed, what);
    if (ended) ended(true);
  }
}

void Flow::HandleRecord(const Context& task_ctx, const Message& msg,
                        const std::function<void(bool)>& ended, const std::shared_ptr<size_t>& held,
                        audit::Decision* d, const audit::Auditor* auditor) {
  // Parsed once; let go before the inspection, which holds the request's own copy of the data.
  std::optional<Expected<json::object>> record(ParseRecord(msg.value));
  auto id = *record ? DecodeMessageID(**record) : std::unexpected((*record).error());
  if (!id) {
    logger_.Errorf("id unmarshal error: {}", id.error().Text());
    if (d != nullptr) {
      // No answer can be addressed, but the record was decided on all the same.
      std::optional<domain::Result> none;
      std::optional<Error> err = id.error();
      d->outcome = audit::kInvalid;
      Decide(auditor, d, none, err);
    }
    if (ended) ended(true);  // no answer can be addressed: nothing owed
    return;
  }
  const std::string id_text = domain::FormatUUID(*id);
  if (d != nullptr) d->request_id = id_text;
  auto send = [&](std::optional<domain::Result> result, std::optional<Error> err) {
    Decide(auditor, d, result, err);
    Send(*id, id_text, result, err, ended, held);
  };
  // A record that is not a request still gets its error result.
  auto refuse = [&](const Error& err) {
    if (counters_.refused) counters_.refused();
    if (d != nullptr) d->outcome = audit::kInvalid;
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
  auto req = DecodeRequest(**record, file);
  record.reset();
  if (!req) {
    logger_.Errorf("unmarshal error: {}, message id: {}", req.error().Text(), id_text);
    refuse(Error::Wrap(kErrUnmarshal, req.error()));
    return;
  }

  if (d != nullptr) {
    d->mode = std::string(req->is_fast_mode ? domain::kModeFast : domain::kModeFull);
    d->user = req->username;
    d->client_ip = req->client_ip;
    d->file_name = req->filename;
    if (file) d->mime_type = std::string(dlp::kFileContentType);
    d->content_bytes = static_cast<int64_t>(req->data.size());
    if (auditor->Digest()) d->content_sha256 = audit::Sha256Hex(req->data);
  }
  // The inspection has no deadline of its own; only a drain's deadline cuts it short.
  std::optional<Context> traced;
  if (d != nullptr && auditor->Recording()) {
    traced.emplace(task_ctx);
    traced->trace = &d->dlp;
  }
  const Context& ctx = traced ? *traced : task_ctx;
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
  if (!result && cut_.load(std::memory_order_relaxed) && task_ctx.Cancelled()) {
    if (d != nullptr) {
      d->outcome = audit::kCancelled;
      d->enforced_outcome = audit::kCancelled;
      d->reason = result.error().Text();
      auditor->Record(*d);
    }
    if (ended) ended(false);  // cut by the drain: no answer, read again after the restart
    return;
  }
  if (!result) {
    logger_.Errorf("{} error: {}, message id: {}", op, result.error().Text(), id_text);
    // A request the core could not build is the sender's error, not a verdict.
    if (d != nullptr && result.error().Text().starts_with(dlp::kErrCreateRequest)) {
      d->outcome = audit::kInvalid;
    }
    send(std::nullopt, result.error());
    return;
  }
  send(*result, std::nullopt);
}

}  // namespace veltrane::kafka
