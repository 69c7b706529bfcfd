// The inspector in force, replaced by a configuration reload: each call takes the one current
// when it starts and keeps it to its end, so calls in flight finish on the configuration they
// started with while new calls take the new one.
#pragma once

#include <atomic>
#include <memory>

#include "dlp/interactor.h"

namespace veltrane::dlp {

class InspectorSlot final : public Inspector {
 public:
  explicit InspectorSlot(std::shared_ptr<const Inspector> first) : current_(std::move(first)) {}

  std::shared_ptr<const Inspector> Get() const { return current_.load(std::memory_order_acquire); }
  // The one replaced; it lives on while calls hold it.
  std::shared_ptr<const Inspector> Swap(std::shared_ptr<const Inspector> next) {
    return current_.exchange(std::move(next), std::memory_order_acq_rel);
  }

  Expected<domain::Result> SendFileToFullInspection(
      const Context& ctx, std::string_view method, std::string_view url, std::string_view client_ip,
      std::string_view user_name, std::string_view file_name, std::string file) const override {
    return Get()->SendFileToFullInspection(ctx, method, url, client_ip, user_name, file_name,
                                           std::move(file));
  }
  Expected<domain::Result> SendFileToFastInspection(
      const Context& ctx, std::string_view method, std::string_view url, std::string_view client_ip,
      std::string_view user_name, std::string_view file_name, std::string file) const override {
    return Get()->SendFileToFastInspection(ctx, method, url, client_ip, user_name, file_name,
                                           std::move(file));
  }
  Expected<domain::Result> SendTextToFullInspection(const Context& ctx, std::string_view method,
                                                    std::string_view url,
                                                    std::string_view client_ip,
                                                    std::string_view user_name,
                                                    std::string text) const override {
    return Get()->SendTextToFullInspection(ctx, method, url, client_ip, user_name, std::move(text));
  }
  Expected<domain::Result> SendTextToFastInspection(const Context& ctx, std::string_view method,
                                                    std::string_view url,
                                                    std::string_view client_ip,
                                                    std::string_view user_name,
                                                    std::string text) const override {
    return Get()->SendTextToFastInspection(ctx, method, url, client_ip, user_name, std::move(text));
  }
  Expected<domain::Result> SendToInspection(const Context& ctx, const domain::OrganizationID& org,
                                            domain::Request req) const override {
    return Get()->SendToInspection(ctx, org, std::move(req));
  }

 private:
  std::atomic<std::shared_ptr<const Inspector>> current_;
};

}  // namespace veltrane::dlp
