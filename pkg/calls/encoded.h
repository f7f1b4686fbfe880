#pragma once

#include <memory>
#include <string>
#include <utility>

#include "grpcpp/support/byte_buffer.h"
#include "grpcpp/support/slice.h"
#include "pkg/sys/handoff.h"

namespace brantix::calls {

// An encoded answer, one buffer shared by every caller that is given it (joined callers,
// replays, the kept copy): copying it copies a reference, and the message each caller sends
// refers to the same bytes until the last one has gone.
class Encoded {
 public:
  Encoded() = default;
  Encoded(std::string bytes)  // NOLINT(google-explicit-constructor): answers are built from text
      : bytes_(bytes.empty() ? nullptr : std::make_shared<const std::string>(std::move(bytes))) {}
  Encoded(const char* bytes)
      : Encoded(std::string(bytes)) {}  // NOLINT(google-explicit-constructor)

  size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }
  const std::string& str() const {
    static const std::string kNone;
    return bytes_ ? *bytes_ : kNone;
  }
  // A message that refers to these bytes (no copy): it holds them until gRPC is done with it.
  grpc::ByteBuffer Message() const {
    if (!bytes_) {
      grpc::Slice none;  // an empty message, still a message
      return grpc::ByteBuffer(&none, 1);
    }
    auto* held = new std::shared_ptr<const std::string>(bytes_);
    // gRPC lets the bytes go on a thread of its own, after a hand-off of its own.
    sys::HandOff(held);
    grpc::Slice slice(
        const_cast<char*>((*held)->data()), (*held)->size(),
        [](void* p) {
          sys::TakeOver(p);
          delete static_cast<std::shared_ptr<const std::string>*>(p);
        },
        held);
    return grpc::ByteBuffer(&slice, 1);
  }
  // How many holders share the bytes (for tests).
  long holders() const { return bytes_.use_count(); }

 private:
  std::shared_ptr<const std::string> bytes_;
};

}  // namespace brantix::calls
