#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "grpcpp/grpcpp.h"

namespace brantix::grpcx {

// The caller's own request id (metadata "x-request-id"): at most kMaxRequestId bytes of visible
// ASCII; "" when there is none or it is not one.
inline constexpr size_t kMaxRequestId = 128;
std::string RequestIdOf(const grpc::ServerContextBase& context);

// A W3C trace context ("traceparent": "00-TRACEID-SPANID-FLAGS", lower-case hex, neither id all
// zeros); none when the text is not one.
struct TraceParent {
  std::string trace_id;  // 32 hex digits
  std::string span_id;   // 16
  std::string flags;     // 2
  std::string Text() const { return "00-" + trace_id + "-" + span_id + "-" + flags; }
};
std::optional<TraceParent> ParseTraceParent(std::string_view text);
// The metadata's trace context: none when absent; `*malformed` set when one was sent but was
// not one (it is then ignored).
std::optional<TraceParent> TraceParentOf(const grpc::ServerContextBase& context, bool* malformed);
// A child span of `parent` for a program the call starts: the same trace, a new random span id.
TraceParent ChildOf(const TraceParent& parent);

}  // namespace brantix::grpcx
