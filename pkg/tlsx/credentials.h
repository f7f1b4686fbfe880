#pragma once

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "grpcpp/channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/support/channel_arguments.h"
#include "pkg/sys/fd.h"
#include "pkg/tlsx/source.h"

namespace brantix::tlsx {

// The control server's credentials over a Source: TLS with the source's certificate (mutual TLS
// when it has a CA: a caller must present a certificate that chains to it; which names it may
// carry the server checks per call). Changes of the source reach new connections within about
// a second.
class ServerTls {
 public:
  static absl::StatusOr<std::unique_ptr<ServerTls>> Create(const std::shared_ptr<Source>& source);
  ~ServerTls();
  std::shared_ptr<grpc::ServerCredentials> credentials() const { return credentials_; }

 private:
  ServerTls() = default;
  void Publish(const Material& m);
  std::shared_ptr<Source> source_;
  sys::Fd identity_fd_, ca_fd_;  // the material as gRPC's file watcher reads it
  int64_t generation_ = 0;
  std::shared_ptr<grpc::ServerCredentials> credentials_;
};

// A client channel to `address`, made with `args`: plaintext when `tls` is null; else TLS, the
// service verified against tls->ca (the system's roots when it is empty) and expected to be
// `server_name` (when not empty; else the address's host), tls->cert and tls->key presented
// when there. The one way both the agent and brantixctl dial a service.
std::shared_ptr<grpc::Channel> ClientChannel(const std::string& address, const Material* tls,
                                             const std::string& server_name,
                                             grpc::ChannelArguments args);

// The report client's TLS over a Source: the material to dial with (ClientChannel), and the name
// expected in the service's certificate.
class ClientTls {
 public:
  ClientTls(std::shared_ptr<Source> source, std::string server_name)
      : source_(std::move(source)), server_name_(std::move(server_name)) {}
  // The source's material now: channels made with credentials of an older one are out of date.
  std::shared_ptr<const Material> Current() const { return source_->Current(); }
  const std::string& server_name() const { return server_name_; }

 private:
  std::shared_ptr<Source> source_;
  std::string server_name_;
};

}  // namespace brantix::tlsx
