// A bare callback server, for comparison with the agent: grpc++'s callback API, and OperationVM
// answers at once on the thread that got the call, running nothing.
//
//   brantix_bench_callback_server PORT
#include <csignal>
#include <cstdio>
#include <string>

#include "control.grpc.pb.h"
#include "grpcpp/grpcpp.h"

namespace {

class Service final : public ::control::VMCreationService::CallbackService {
 public:
  grpc::ServerUnaryReactor* OperationVM(grpc::CallbackServerContext* c,
                                        const ::control::OperationVMRequest* req,
                                        ::control::OperationVMResponse* resp) override {
    resp->set_message("virsh start " + req->uuid() + "\n");
    grpc::ServerUnaryReactor* reactor = c->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::signal(SIGPIPE, SIG_IGN);
  Service service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("127.0.0.1:") + argv[1], grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 1;
  std::printf("listening\n");
  std::fflush(stdout);
  server->Wait();
}
