/*
 * Replaces the process-wide log hooks of gRPC and protobuf, either to feed the agent's log or to
 * drop the text. Both protobuf handlers first offer a message to the innermost capture on the
 * current thread, so a decoding error can be picked up in either mode.
 */
#include "pkg/grpcx/library_log.h"

#include <mutex>

#include "google/protobuf/stubs/logging.h"
#include "grpc/support/log.h"
#include "pkg/logx/logger.h"

namespace brantix::grpcx {
namespace {

thread_local CaptureProtobufLog* capture = nullptr;

void OnGrpcLog(gpr_log_func_args* args) {
  logx::Level level = args->severity == GPR_LOG_SEVERITY_ERROR  ? logx::Level::kError
                      : args->severity == GPR_LOG_SEVERITY_INFO ? logx::Level::kInfo
                                                                : logx::Level::kDebug;
  logx::Log().Library(
      level, logx::Msg("grpc", logx::SourceLoc{args->file, static_cast<unsigned>(args->line)}),
      {logx::String("message", args->message)});
}

void Discard(gpr_log_func_args*) {}

void DiscardProtobuf(google::protobuf::LogLevel, const char*, int, const std::string& message) {
  // The result is ignored because a message nobody captures is dropped anyway.
  CaptureProtobufLog::Offer(message);
}

void ProtobufLog(google::protobuf::LogLevel level, const char* file, int line,
                 const std::string& message) {
  if (CaptureProtobufLog::Offer(message)) return;
  // Fatal messages rank above LOGLEVEL_ERROR and so are logged as errors too.
  logx::Level to = level >= google::protobuf::LOGLEVEL_ERROR     ? logx::Level::kError
                   : level == google::protobuf::LOGLEVEL_WARNING ? logx::Level::kWarn
                                                                 : logx::Level::kInfo;
  logx::Log().Library(to, logx::Msg("protobuf", logx::SourceLoc{file, static_cast<unsigned>(line)}),
                      {logx::String("message", message)});
}

}  // namespace

void RouteLibraryLogs() {
  // Only the first call installs the handlers; later calls leave whatever is set then.
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function(OnGrpcLog);
    google::protobuf::SetLogHandler(ProtobufLog);
  });
}

void SilenceLibraryLogs() {
  gpr_set_log_function(Discard);
  google::protobuf::SetLogHandler(DiscardProtobuf);
}

// Captures nest: each remembers the one it covers and restores it, so they must end in reverse
// order on the thread that made them.
CaptureProtobufLog::CaptureProtobufLog() : outer_(capture) { capture = this; }
CaptureProtobufLog::~CaptureProtobufLog() { capture = outer_; }

bool CaptureProtobufLog::Offer(const std::string& message) {
  if (capture == nullptr) return false;
  // Overwrites earlier text, so the last message wins.
  capture->text_ = message;
  return true;
}

}  // namespace brantix::grpcx
