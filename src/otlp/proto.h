// The protobuf body of an OTLP/HTTP trace export: an
// opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest, written
// by a small encoder of our own (the handful of messages and field numbers
// the exporter needs; no protobuf runtime in the process).
#pragma once

#include <string>
#include <vector>

#include "otel/trace.h"

namespace brannow::otlp {

// Spans are grouped by resource and then by instrumentation scope, keeping
// their order within each group.
std::string EncodeExportTraceServiceRequest(const std::vector<otel::SpanData>& spans);

}  // namespace brannow::otlp
