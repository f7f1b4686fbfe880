#include "pkg/grpcx/request_ids.h"

#include <random>

namespace brantix::grpcx {
namespace {

std::optional<std::string> Metadata(const grpc::ServerContextBase& context, const char* key) {
  auto found = context.client_metadata().find(key);
  if (found == context.client_metadata().end()) return std::nullopt;
  return std::string(found->second.data(), found->second.size());
}

bool Hex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return s.find_first_not_of('0') != std::string_view::npos || n == 2;
}

}  // namespace

std::string RequestIdOf(const grpc::ServerContextBase& context) {
  std::optional<std::string> id = Metadata(context, "x-request-id");
  if (!id || id->empty() || id->size() > kMaxRequestId) return "";
  for (char c : *id) {
    if (c < 0x21 || c > 0x7e) return "";
  }
  return *id;
}

std::optional<TraceParent> ParseTraceParent(std::string_view text) {
  // version "00": exactly four fields; the version "ff" is never valid.
  if (text.size() != 55 || text.substr(0, 3) != "00-" || text[35] != '-' || text[52] != '-') {
    return std::nullopt;
  }
  TraceParent tp{std::string(text.substr(3, 32)), std::string(text.substr(36, 16)),
                 std::string(text.substr(53, 2))};
  if (!Hex(tp.trace_id, 32) || !Hex(tp.span_id, 16) || !Hex(tp.flags, 2)) return std::nullopt;
  return tp;
}

std::optional<TraceParent> TraceParentOf(const grpc::ServerContextBase& context, bool* malformed) {
  *malformed = false;
  std::optional<std::string> text = Metadata(context, "traceparent");
  if (!text) return std::nullopt;
  std::optional<TraceParent> tp = ParseTraceParent(*text);
  *malformed = !tp.has_value();
  return tp;
}

TraceParent ChildOf(const TraceParent& parent) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  TraceParent child = parent;
  do {
    uint64_t v = random();
    for (int i = 0; i < 16; ++i) child.span_id[static_cast<size_t>(i)] = kHex[(v >> (4 * i)) & 0xf];
  } while (child.span_id == std::string(16, '0'));
  return child;
}

}  // namespace brantix::grpcx
