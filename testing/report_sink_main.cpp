// brantix-report-sink: a report service for trying the agent out. Listens on the given port of
// 127.0.0.1 (default 9090), accepts every report and prints it on one line.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "google/protobuf/text_format.h"
#include "grpcpp/grpcpp.h"
#include "reporter.grpc.pb.h"

namespace {

class Printer final : public reporter::AgentService::Service {
  grpc::Status Report(grpc::ServerContext* context, const reporter::AgentReport* report,
                      reporter::Response*) override {
    google::protobuf::TextFormat::Printer p;
    p.SetSingleLineMode(true);
    std::string text;
    p.PrintToString(*report, &text);
    std::printf("report from %s: %s\n", context->peer().c_str(), text.c_str());
    std::fflush(stdout);
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1:" + std::string(argc > 1 ? argv[1] : "9090");
  Printer service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "cannot listen on %s\n", address.c_str());
    return 2;
  }
  std::printf("report sink listening on %s\n", address.c_str());
  std::fflush(stdout);
  server->Wait();
}
