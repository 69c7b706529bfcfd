// The request as a call record shows it: protobuf's one-line text format with the content
// replaced by its size, so the record never carries what is inspected.
#pragma once

#include <string>

#include "veltrane/veltrane.pb.h"

namespace veltrane::grpcapi {

std::string RequestText(const SendTextToInspectionRequest& r);
std::string RequestText(const SendFileToInspectionRequest& r);
std::string RequestText(const InspectTextRequest& r);

}  // namespace veltrane::grpcapi
