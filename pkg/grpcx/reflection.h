#pragma once

#include <string>
#include <vector>

#include "pkg/grpcx/caller.h"
#include "reflection.grpc.pb.h"

namespace brantix::grpcx {

// Server reflection (grpc.reflection.v1alpha) from the descriptors linked into the agent, on
// gRPC's callback API: the services named at construction, the files that declare a symbol or a
// file name (each dependency sent once per stream: a client that already has it asks for no
// more), extensions by number. Callers the gate refuses are answered PERMISSION_DENIED.
class ReflectionService final
    : public grpc::reflection::v1alpha::ServerReflection::CallbackService {
 public:
  ReflectionService(const CallerGate& gate, std::vector<std::string> services)
      : gate_(gate), services_(std::move(services)) {}

  grpc::ServerBidiReactor<grpc::reflection::v1alpha::ServerReflectionRequest,
                          grpc::reflection::v1alpha::ServerReflectionResponse>*
  ServerReflectionInfo(grpc::CallbackServerContext* context) override;

 private:
  class Stream;
  const CallerGate& gate_;
  const std::vector<std::string> services_;
};

}  // namespace brantix::grpcx
