#pragma once

#include <chrono>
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

// A bidirectional stream of `method`: writes `payload` once, reads one answer, closes, and gives
// the stream's status (for services whose message types this binary does not link, such as
// gRPC's reflection).
inline grpc::Status RawStreamCall(const std::shared_ptr<grpc::Channel>& channel,
                                  const std::string& method, const std::string& payload) {
  grpc::GenericStub generic(channel);
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::CompletionQueue cq;
  auto next = [&cq] {
    void* tag = nullptr;
    bool ok = false;
    cq.Next(&tag, &ok);
    return ok;
  };
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call =
      generic.PrepareCall(&c, method, &cq);
  call->StartCall(nullptr);
  grpc::Slice slice(payload);
  grpc::ByteBuffer req(&slice, 1), resp;
  if (next()) {
    call->Write(req, nullptr);
    if (next()) {
      call->Read(&resp, nullptr);
      if (next()) {
        call->WritesDone(nullptr);
        next();
      }
    }
  }
  grpc::Status status;
  call->Finish(&status, nullptr);
  next();
  cq.Shutdown();
  while (next()) {
  }
  return status;
}

}  // namespace brantix::testing
