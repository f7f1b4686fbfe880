#include "pkg/tlsx/credentials.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "grpcpp/security/tls_certificate_provider.h"
#include "grpcpp/security/tls_certificate_verifier.h"
#include "grpcpp/security/tls_credentials_options.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/errors.h"

namespace brantix::tlsx {

using logx::Log;

// ---- the control server ----

namespace {

// A verifier that accepts every verified chain (the chain itself is checked by the handshake).
class AnyVerifier : public grpc::experimental::ExternalCertificateVerifier {
 public:
  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest*,
              std::function<void(grpc::Status)>, grpc::Status* sync_status) override {
    *sync_status = grpc::Status::OK;
    return true;
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}
};

int NewMemfd() { return memfd_create("brantix-tls", MFD_CLOEXEC); }

// Replaces the file behind `fd` with one holding `text` (the descriptor number stays), its
// modification time set to `generation` seconds. gRPC's file watcher reads a key and its
// certificate one after the other and reads again when a file's modification time changed in
// between; distinct times make a swap between the two reads seen.
absl::Status Replace(int fd, std::string_view text, int64_t generation) {
  sys::Fd fresh(NewMemfd());
  if (!fresh) return absl::InternalError(absl::StrCat("memfd_create: ", sys::Reason(errno)));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fresh.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return absl::InternalError(absl::StrCat("write memfd: ", sys::Reason(errno)));
    done += static_cast<size_t>(n);
  }
  timespec times[2] = {{generation, 0}, {generation, 0}};
  futimens(fresh.get(), times);
  if (dup3(fresh.get(), fd, O_CLOEXEC) < 0) {
    return absl::InternalError(absl::StrCat("dup3: ", sys::Reason(errno)));
  }
  return absl::OkStatus();
}

std::string FdPath(int fd) { return absl::StrCat("/proc/self/fd/", fd); }

}  // namespace

absl::StatusOr<std::unique_ptr<ServerTls>> ServerTls::Create(
    const std::shared_ptr<Source>& source) {
  std::unique_ptr<ServerTls> tls(new ServerTls());
  tls->source_ = source;
  std::shared_ptr<const Material> m = source->Current();
  tls->identity_fd_.Reset(NewMemfd());
  if (!tls->identity_fd_) {
    return absl::InternalError(absl::StrCat("memfd_create: ", std::strerror(errno)));
  }
  bool mutual = !m->ca.empty();
  if (mutual) {
    tls->ca_fd_.Reset(NewMemfd());
    if (!tls->ca_fd_) {
      return absl::InternalError(absl::StrCat("memfd_create: ", std::strerror(errno)));
    }
  }
  tls->Publish(*m);
  source->OnChange([t = tls.get()](const Material& changed) { t->Publish(changed); });

  // Key and chain live in one file, so that a single swap changes both.
  std::string identity = FdPath(tls->identity_fd_.get());
  auto provider = std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(
      identity, identity, mutual ? FdPath(tls->ca_fd_.get()) : std::string(), 1);
  grpc::experimental::TlsServerCredentialsOptions options(provider);
  options.watch_identity_key_cert_pairs();
  if (mutual) {
    options.watch_root_certs();
    options.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  } else {
    options.set_cert_request_type(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  }
  options.set_certificate_verifier(
      grpc::experimental::ExternalCertificateVerifier::Create<AnyVerifier>());
  tls->credentials_ = grpc::experimental::TlsServerCredentials(options);
  if (tls->credentials_ == nullptr) return absl::InternalError("cannot create TLS credentials");
  return tls;
}

ServerTls::~ServerTls() = default;

void ServerTls::Publish(const Material& m) {
  ++generation_;
  absl::Status s = Replace(identity_fd_.get(), absl::StrCat(m.cert, "\n", m.key), generation_);
  if (s.ok() && ca_fd_) s = Replace(ca_fd_.get(), m.ca, generation_);
  if (!s.ok()) Log().Error("cannot hand the TLS files to the server", {logx::Error(s)});
}

// ---- the report client ----

std::shared_ptr<grpc::Channel> ClientChannel(const std::string& address, const Material* tls,
                                             const std::string& server_name,
                                             grpc::ChannelArguments args) {
  if (tls == nullptr) {
    return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  }
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = tls->ca;
  ssl.pem_private_key = tls->key;
  ssl.pem_cert_chain = tls->cert;
  if (!server_name.empty()) args.SetSslTargetNameOverride(server_name);
  return grpc::CreateCustomChannel(address, grpc::SslCredentials(ssl), args);
}

}  // namespace brantix::tlsx
