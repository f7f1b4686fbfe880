/*
 * Runs a gRPC server inside the test process, keeps what each report call brought and replies with
 * the answer the test last set. Server threads write the records in Report while test threads read
 * copies or change the answer, all under the one mutex in Service. The service object outlives
 * each server, so records and the chosen answer carry over from Stop to a later Start on the same
 * port.
 */
#include "testing/report_sink.h"

#include <stdexcept>

namespace brantix::testing {

class ReportSink::Service final : public ::reporter::AgentService::Service {
 public:
  grpc::Status Report(grpc::ServerContext* context, const ::reporter::AgentReport* report,
                      ::reporter::Response* response) override {
    std::lock_guard lock(mu);
    reports.push_back(*report);
    arrivals.push_back(std::chrono::steady_clock::now());
    peers.push_back(context->peer());
    // Added even when no key matches, so that index i means the same call in all four record
    // lists.
    auto& md = metadata.emplace_back();
    for (const auto& [key, value] : context->client_metadata()) {
      std::string k(key.data(), key.size());
      if (k.rfind("brantix-", 0) == 0) md[k] = std::string(value.data(), value.size());
    }
    // The call is recorded before the answer is chosen, so a call that gets a failure status
    // counts too and a client's retries show up as further reports.
    cv.notify_all();
    if (!pushback.empty()) context->AddTrailingMetadata("grpc-retry-pushback-ms", pushback);
    if (!status.ok()) return status;
    response->set_code(code);
    response->set_message(message);
    return grpc::Status::OK;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<::reporter::AgentReport> reports;
  std::vector<std::string> peers;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::vector<std::map<std::string, std::string>> metadata;
  std::string pushback;
  int code = 0;
  std::string message;
  grpc::Status status;
};

ReportSink::ReportSink(int port, std::shared_ptr<grpc::ServerCredentials> credentials)
    : service_(std::make_unique<Service>()), credentials_(std::move(credentials)), port_(port) {
  Start();
}

ReportSink::~ReportSink() { Stop(); }

void ReportSink::Start() {
  grpc::ServerBuilder builder;
  int chosen = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port_),
                           credentials_ ? credentials_ : grpc::InsecureServerCredentials(),
                           &chosen);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  // chosen stays 0 when the port could not be bound.
  if (!server_ || chosen == 0) throw std::runtime_error("report sink: cannot listen");
  // After a start with port 0 this keeps the system's choice: if it picked 40123, the next Start
  // asks for 40123 again.
  port_ = chosen;
}

void ReportSink::Stop() {
  // Makes a second Stop, or the destructor after a Stop, do nothing.
  if (!server_) return;
  // A deadline of now cancels calls still in progress instead of waiting for them.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
}

void ReportSink::AnswerCode(int code, const std::string& message) {
  std::lock_guard lock(service_->mu);
  service_->code = code;
  service_->message = message;
  // Report looks at the status before the code, so an earlier failure must be cleared or it would
  // hide this answer.
  service_->status = grpc::Status::OK;
  service_->pushback.clear();
}

void ReportSink::AnswerStatus(grpc::Status status, const std::string& pushback_ms) {
  std::lock_guard lock(service_->mu);
  service_->status = std::move(status);
  service_->pushback = pushback_ms;
}

std::vector<std::chrono::steady_clock::time_point> ReportSink::Arrivals() {
  std::lock_guard lock(service_->mu);
  return service_->arrivals;
}

std::vector<std::map<std::string, std::string>> ReportSink::Metadata() {
  std::lock_guard lock(service_->mu);
  return service_->metadata;
}

std::vector<::reporter::AgentReport> ReportSink::Reports() {
  std::lock_guard lock(service_->mu);
  return service_->reports;
}

std::vector<std::string> ReportSink::Peers() {
  std::lock_guard lock(service_->mu);
  return service_->peers;
}

bool ReportSink::WaitFor(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(service_->mu);
  // Counts all reports since construction, not just new ones: with 2 recorded, n = 3 waits for one
  // more and n = 2 returns at once.
  return service_->cv.wait_for(lock, limit, [&] { return service_->reports.size() >= n; });
}

}  // namespace brantix::testing
