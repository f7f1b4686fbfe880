#pragma once

#include "grpcpp/support/server_callback.h"
#include "pkg/sys/handoff.h"

namespace brantix::grpcx {

// A server stream answered at once with `status` and nothing written (a refused caller, a method
// not offered); it deletes itself when gRPC is done with it.
template <typename Response>
class FinishedStream final : public grpc::ServerWriteReactor<Response> {
 public:
  explicit FinishedStream(const grpc::Status& status) {
    sys::HandOff(this);
    this->Finish(status);
  }
  void OnDone() override {
    sys::TakeOver(this);
    delete this;
  }
};

}  // namespace brantix::grpcx
