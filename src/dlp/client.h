// What the inspection core needs of an ICAP client and of the platform's settings source.
#pragma once

#include <functional>
#include <memory>

#include "domain/domain.h"
#include "domain/error.h"
#include "log/context.h"

namespace veltrane::dlp {

// Inspects one request. Shared by all tasks that inspect through its endpoint.
class Client {
 public:
  virtual ~Client() = default;
  // The request is consumed: rendering changes it and its content is read to the end.
  virtual Expected<domain::Result> SendToInspection(const Context& ctx,
                                                    domain::Request req) const = 0;
};

// An organization's DLP settings, from the platform.
class SettingsClient {
 public:
  virtual ~SettingsClient() = default;
  virtual Expected<domain::Settings> Settings(const Context& ctx,
                                              const domain::OrganizationID& org) const = 0;
};

// Builds a client for one endpoint.
using ClientFactory =
    std::function<Expected<std::shared_ptr<const Client>>(const domain::Settings&)>;

}  // namespace veltrane::dlp
