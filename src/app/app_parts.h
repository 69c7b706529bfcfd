// What the application's stages build, shared by start-up and reload. Internal to the app.
#pragma once

#include <memory>

#include "app/app.h"
#include "audit/auditor.h"
#include "audit/sinks.h"
#include "dlp/slot.h"
#include "exec/pool.h"
#include "grpc/server.h"
#include "kafka/flow.h"
#include "kafka/readiness.h"
#include "metrics/metrics.h"

namespace veltrane::app {

// What the stages build. Lives as long as the process: nothing is torn down on the way out.
struct App::Parts {
  std::unique_ptr<metrics::Metrics> metrics;
  // Where decision records go: every sink alive, the ones of retired auditors among them.
  std::unique_ptr<audit::Sinks> sinks;
  // The monitor mode and the decision records in force (none when both are off).
  audit::AuditorSlot auditors;
  // The calls of both front ends run here: a few threads carry every exchange in flight.
  std::unique_ptr<exec::Pool> pool;
  // The interactor in force.
  std::unique_ptr<dlp::InspectorSlot> inspectors;
  // The interactor as each front end sees it: counted and timed when metrics are on.
  std::unique_ptr<metrics::MeteredInspector> grpc_inspector;
  std::unique_ptr<metrics::MeteredInspector> kafka_inspector;
  std::unique_ptr<kafka::ResultWriter> kafka_writer;
  std::unique_ptr<kafka::Flow> kafka_flow;
  std::unique_ptr<grpcapi::Service> grpc;
  // Whether the Kafka clients reach their brokers (Kafka on only); stopped before the reader
  // closes.
  std::unique_ptr<kafka::Readiness> kafka_readiness;
};

}  // namespace veltrane::app
