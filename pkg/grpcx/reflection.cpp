/*
 * Answers reflection queries from the descriptors compiled into the program, one heap-allocated
 * reactor per stream. A read leads to one answer, its write to the next read, so a single
 * operation is outstanding at a time and the request, the response and the set of sent files need
 * no lock. A failed read or write leads to Finish, after which OnDone frees the reactor. Callers
 * the gate turns away get a reactor that only finishes.
 */
#include "pkg/grpcx/reflection.h"

#include <set>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "pkg/sys/handoff.h"

namespace brantix::grpcx {

using grpc::reflection::v1alpha::ServerReflectionRequest;
using grpc::reflection::v1alpha::ServerReflectionResponse;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// One reflection stream: read a request, write its answer, until the caller stops asking.
class ReflectionService::Stream final
    : public grpc::ServerBidiReactor<ServerReflectionRequest, ServerReflectionResponse> {
 public:
  explicit Stream(const ReflectionService& service) : service_(service) {
    // The hand-off precedes each Start or Finish because the callback it leads to may run on
    // another thread before that call returns; members must not be touched after it.
    sys::HandOff(this);
    StartRead(&req_);
  }

  void OnReadDone(bool ok) override {
    sys::TakeOver(this);
    if (!ok) {  // the caller is done asking
      sys::HandOff(this);
      Finish(grpc::Status::OK);
      return;
    }
    // The response object is reused for the whole stream, so without this the files added for an
    // earlier request would be sent again.
    resp_.Clear();
    Answer();
    sys::HandOff(this);
    StartWrite(&resp_);
  }

  void OnWriteDone(bool ok) override {
    sys::TakeOver(this);
    sys::HandOff(this);
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the answer could not be sent"));
      return;
    }
    StartRead(&req_);
  }

  void OnDone() override {
    sys::TakeOver(this);
    // OnDone is the last callback gRPC makes on a reactor, so nothing can use the object after
    // this.
    delete this;
  }

 private:
  void Answer() {
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    *resp_.mutable_original_request() = req_;
    resp_.set_valid_host(req_.host());
    switch (req_.message_request_case()) {
      case ServerReflectionRequest::kListServices:
        for (const std::string& s : service_.services_) {
          resp_.mutable_list_services_response()->add_service()->set_name(s);
        }
        return;
      case ServerReflectionRequest::kFileByFilename:
        return Files(pool->FindFileByName(req_.file_by_filename()), req_.file_by_filename());
      case ServerReflectionRequest::kFileContainingSymbol:
        return Files(pool->FindFileContainingSymbol(req_.file_containing_symbol()),
                     req_.file_containing_symbol());
      case ServerReflectionRequest::kFileContainingExtension: {
        const auto& ext = req_.file_containing_extension();
        const auto* type = pool->FindMessageTypeByName(ext.containing_type());
        // An unknown containing type leaves `field` null, and Files turns the resulting null file
        // into NOT_FOUND.
        const auto* field =
            type ? pool->FindExtensionByNumber(type, ext.extension_number()) : nullptr;
        return Files(field ? field->file() : nullptr,
                     ext.containing_type() + " extension " +
                         std::to_string(ext.extension_number()));
      }
      case ServerReflectionRequest::kAllExtensionNumbersOfType: {
        const auto* type = pool->FindMessageTypeByName(req_.all_extension_numbers_of_type());
        if (type == nullptr) return Error(grpc::StatusCode::NOT_FOUND, "type not found");
        std::vector<const google::protobuf::FieldDescriptor*> extensions;
        pool->FindAllExtensions(type, &extensions);
        auto* numbers = resp_.mutable_all_extension_numbers_response();
        numbers->set_base_type_name(type->full_name());
        for (const auto* e : extensions) numbers->add_extension_number(e->number());
        return;
      }
      case ServerReflectionRequest::MESSAGE_REQUEST_NOT_SET:
        return Error(grpc::StatusCode::INVALID_ARGUMENT, "the request asks for nothing");
    }
  }

  // `file` and the files it imports that this stream has not sent yet.
  void Files(const FileDescriptor* file, const std::string& asked) {
    if (file == nullptr) return Error(grpc::StatusCode::NOT_FOUND, asked + " not found");
    auto* out = resp_.mutable_file_descriptor_response();
    std::vector<const FileDescriptor*> queue = {file};
    // Walks the imports breadth first by index, since push_back may reallocate the queue. If a
    // imports b and c, and both import d, the queue becomes a, b, c, d, d: d is queued twice
    // because it was not yet sent, and the second one is skipped below.
    for (size_t i = 0; i < queue.size(); ++i) {
      const FileDescriptor* f = queue[i];
      bool first_time = sent_.insert(f->name()).second;
      // Asking for a again sends a alone: index 0 passes though it is already in `sent_`, and its
      // imports are no longer queued.
      if (i == 0 || first_time) {  // what was asked for, and what the caller lacks
        google::protobuf::FileDescriptorProto proto;
        f->CopyTo(&proto);
        proto.SerializeToString(out->add_file_descriptor_proto());
      }
      for (int d = 0; d < f->dependency_count(); ++d) {
        if (!sent_.count(f->dependency(d)->name())) queue.push_back(f->dependency(d));
      }
    }
  }

  // The error travels inside a normal response, so the stream stays open and the caller can ask
  // again.
  void Error(grpc::StatusCode code, const std::string& message) {
    auto* e = resp_.mutable_error_response();
    e->set_error_code(code);
    e->set_error_message(message);
  }

  const ReflectionService& service_;
  ServerReflectionRequest req_;
  ServerReflectionResponse resp_;
  std::set<std::string> sent_;  // files this stream has sent
};

grpc::ServerBidiReactor<ServerReflectionRequest, ServerReflectionResponse>*
ReflectionService::ServerReflectionInfo(grpc::CallbackServerContext* context) {
  if (!gate_.Admit(CallerOf(*context),
                   "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo")) {
    // Finishes from its constructor without reading a request, and frees itself in OnDone as
    // Stream does.
    class Refusal final
        : public grpc::ServerBidiReactor<ServerReflectionRequest, ServerReflectionResponse> {
     public:
      Refusal() {
        sys::HandOff(this);
        Finish(Refused());
      }
      void OnDone() override {
        sys::TakeOver(this);
        delete this;
      }
    };
    return new Refusal();
  }
  // The stream keeps a reference to this service, which must therefore outlive it.
  return new Stream(*this);
}

}  // namespace brantix::grpcx
