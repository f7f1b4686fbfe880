#pragma once

#include <string>

namespace brantix::grpcx {

// Sends what gRPC's core and protobuf log into the agent's log, instead of their own unstructured
// lines on standard error: gRPC's severities map to debug, info and error; an entry has the
// message "grpc" (or "protobuf") with the library's text under "message" and its source file
// and line as the caller, and is sampled like every other entry. Idempotent.
void RouteLibraryLogs();

// Silences gRPC's and protobuf's own lines (a command-line tool that prints its own errors).
void SilenceLibraryLogs();

// While one lives on a thread, what protobuf logs on that thread is kept here instead of logged
// (the reason a message does not decode).
class CaptureProtobufLog {
 public:
  CaptureProtobufLog();
  ~CaptureProtobufLog();
  CaptureProtobufLog(const CaptureProtobufLog&) = delete;
  CaptureProtobufLog& operator=(const CaptureProtobufLog&) = delete;

  // The last text logged meanwhile, or "".
  const std::string& text() const { return text_; }

  // Keeps `message` when a capture lives on this thread; false otherwise.
  static bool Offer(const std::string& message);

 private:
  std::string text_;
  CaptureProtobufLog* outer_;
};

}  // namespace brantix::grpcx
