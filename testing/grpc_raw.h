#pragma once

#include <future>
#include <memory>
#include <string>

#include "grpcpp/generic/generic_stub.h"
#include "grpcpp/grpcpp.h"
#include "pkg/sys/handoff.h"

namespace brantix::testing {

// One unary call of `method` with raw `payload` bytes: for answers that a typed stub cannot ask.
inline grpc::Status RawUnaryCall(const std::shared_ptr<grpc::Channel>& channel,
                                 const std::string& method, const std::string& payload) {
  grpc::GenericStub generic(channel);
  grpc::ClientContext c;
  grpc::Slice slice(payload);
  grpc::ByteBuffer req(&slice, 1), resp;
  std::promise<grpc::Status> done;
  sys::HandOff(&done);  // to gRPC's thread that runs the callback
  generic.UnaryCall(&c, method, grpc::StubOptions(), &req, &resp, [&](grpc::Status st) {
    sys::TakeOver(&done);
    done.set_value(st);
  });
  return done.get_future().get();
}

}  // namespace brantix::testing
