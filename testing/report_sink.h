#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "grpcpp/grpcpp.h"
#include "reporter.grpc.pb.h"

namespace brantix::testing {

// A report service on loopback that records every report and answers as told.
class ReportSink {
 public:
  // Listens on 127.0.0.1:port (0: any free port, kept across Stop and Start) with these
  // credentials (null: plaintext).
  explicit ReportSink(int port = 0, std::shared_ptr<grpc::ServerCredentials> credentials = nullptr);
  ~ReportSink();

  void Start();
  void Stop();
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next answers: a Response with this code and message, or a failure status (with a
  // grpc-retry-pushback-ms trailer when `pushback_ms` is not empty).
  void AnswerCode(int code, const std::string& message);
  void AnswerStatus(grpc::Status status, const std::string& pushback_ms = "");

  std::vector<::reporter::AgentReport> Reports();
  // Waits until `n` reports have arrived; false after `limit`.
  bool WaitFor(size_t n, std::chrono::milliseconds limit);
  // Peers (ip:port) the reports came from, in order.
  std::vector<std::string> Peers();
  // When each report arrived, in order.
  std::vector<std::chrono::steady_clock::time_point> Arrivals();
  // The brantix-* metadata of each report call, in order.
  std::vector<std::map<std::string, std::string>> Metadata();

 private:
  class Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::ServerCredentials> credentials_;
  int port_;
};

}  // namespace brantix::testing
