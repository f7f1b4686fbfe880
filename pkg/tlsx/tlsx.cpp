/*
 * Loads and checks a channel's PEM files, keeps the last good set, and feeds it to gRPC while the
 * process runs. Load builds a Material; a Source holds one and swaps it in Reload when the texts
 * differ. The Watcher's thread calls Reload after folder events or a timeout, and a newly taken
 * set goes through OnChange to ServerTls::Publish, which puts it into in-memory files that gRPC
 * polls. OnChange has to be set before the watcher starts, and reloading has to end before the
 * ServerTls goes away.
 */
#include "pkg/tlsx/tlsx.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "grpcpp/security/tls_certificate_provider.h"
#include "grpcpp/security/tls_certificate_verifier.h"
#include "grpcpp/security/tls_credentials_options.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/fs.h"

namespace brantix::tlsx {
namespace {

using logx::Log;

constexpr size_t kMaxPemSize = 1 << 20;
constexpr auto kExpiryWarning = std::chrono::hours(24 * 14);

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The BIO reads the caller's bytes without copying them, so the text has to outlive it. Callers
// pass texts read with the kMaxPemSize limit, 1,048,576 bytes, which fits an int.
BioPtr MemBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The reason of OpenSSL's latest error, and the error queue emptied.
std::string OpenSslReason() {
  unsigned long e = ERR_peek_last_error();
  const char* reason = ERR_reason_error_string(e);
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

// Every certificate of a PEM text, or why it does not parse. Blocks of other kinds are passed
// over.
absl::StatusOr<std::vector<X509Ptr>> ParseCertificates(std::string_view pem) {
  // The error queue belongs to the thread and may hold leftovers; without clearing it, the check
  // after the loop could take an old error for a parse failure.
  ERR_clear_error();
  BioPtr bio = MemBio(pem);
  std::vector<X509Ptr> certs;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
  // The loop ends on the first failed read, and only the error tells the end of the text from a
  // damaged block. For "hello\n" it is PEM_R_NO_START_LINE with certs empty; a block cut off in
  // the middle gives another error, and the text is refused even if earlier certificates parsed.
  unsigned long e = ERR_peek_last_error();
  if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
    ERR_clear_error();  // the end of the text
  } else if (e != 0) {
    return absl::InvalidArgumentError(absl::StrCat("bad PEM certificate: ", OpenSslReason()));
  }
  if (certs.empty()) return absl::InvalidArgumentError("no PEM certificate found");
  return certs;
}

// Never asks for a pass phrase: an encrypted key cannot be read.
int NoPassphrase(char*, int, int, void*) { return 0; }

absl::StatusOr<KeyPtr> ParseKey(std::string_view pem) {
  ERR_clear_error();
  BioPtr bio = MemBio(pem);
  // Without a callback OpenSSL would ask for a pass phrase on the terminal and wait; NoPassphrase
  // gives length 0, so an encrypted key fails to parse instead.
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (key == nullptr) {
    ERR_clear_error();
    return absl::InvalidArgumentError("no unencrypted PEM private key found");
  }
  return key;
}

CertInfo Info(X509* x) {
  CertInfo info;
  BioPtr out(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(out.get(), X509_get_subject_name(x), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // data points into the BIO's own buffer, which has no closing zero byte, so n decides how much
  // is copied.
  long n = BIO_get_mem_data(out.get(), &data);
  info.subject.assign(data, n > 0 ? static_cast<size_t>(n) : 0);
  // An expiry that does not convert leaves not_after at the epoch, which WarnExpiring treats as
  // expired. timegm reads tm as UTC, where mktime would apply the local zone.
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm) == 1) {
    info.not_after = SystemClock::from_time_t(timegm(&tm));
  }
  return info;
}

std::string Named(absl::string_view section, absl::string_view key, const std::string& path) {
  return absl::StrCat("[", section, "] ", key, " \"", path, "\"");
}

absl::StatusOr<std::string> ReadPem(absl::string_view section, absl::string_view key,
                                    const std::string& path) {
  absl::StatusOr<std::string> text = sys::ReadFile(path, kMaxPemSize);
  if (!text.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat(Named(section, key, path), ": ", text.status().message()));
  }
  return text;
}

// A file of certificates (a chain or a bundle): its text and its first certificate.
struct CertFile {
  std::string text;
  // Load matches the key against this one, so in a chain the channel's own certificate has to come
  // before its issuers.
  X509Ptr first;
};

absl::StatusOr<CertFile> ReadCertificates(absl::string_view section, absl::string_view key,
                                          const std::string& path) {
  absl::StatusOr<std::string> text = ReadPem(section, key, path);
  if (!text.ok()) return text.status();
  absl::StatusOr<std::vector<X509Ptr>> certs = ParseCertificates(*text);
  if (!certs.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat(Named(section, key, path), ": ", certs.status().message()));
  }
  return CertFile{*std::move(text), std::move(certs->front())};
}

// A private key is for its owner only, the way OpenSSH treats its keys.
absl::Status CheckKeyMode(absl::string_view section, absl::string_view key,
                          const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return absl::InvalidArgumentError(
        absl::StrCat(Named(section, key, path), ": stat ", path, ": ", std::strerror(errno)));
  }
  // 077 covers the bits of group and others: 0640 & 077 is 040 and is refused, 0600 & 077 is 0 and
  // passes.
  if ((st.st_mode & 077) != 0) {
    return absl::PermissionDeniedError(absl::StrFormat(
        "%s: permissions %04o are too open: a private key must not be accessible by group or "
        "others (chmod 600)",
        Named(section, key, path), st.st_mode & 07777));
  }
  return absl::OkStatus();
}

std::string Utc(SystemClock::time_point t) {
  return logx::FormatTime(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

// Stops at the first fault, in the order certificate, key mode, key text, match, CA. An empty cert
// path leaves cert and key empty, an empty ca path leaves ca empty, and later code reads an empty
// text as "not configured".
absl::StatusOr<Material> Load(const Files& f) {
  Material m;
  if (!f.cert.empty()) {
    absl::StatusOr<CertFile> chain = ReadCertificates(f.section, f.cert_key, f.cert);
    if (!chain.ok()) return chain.status();
    if (absl::Status s = CheckKeyMode(f.section, f.key_key, f.key); !s.ok()) return s;
    absl::StatusOr<std::string> key = ReadPem(f.section, f.key_key, f.key);
    if (!key.ok()) return key.status();
    absl::StatusOr<KeyPtr> pkey = ParseKey(*key);
    if (!pkey.ok()) {
      return absl::InvalidArgumentError(
          absl::StrCat(Named(f.section, f.key_key, f.key), ": ", pkey.status().message()));
    }
    // Compares the key with the public key in the first certificate. While both files are being
    // replaced, this is what refuses a new certificate next to an old key.
    if (X509_check_private_key(chain->first.get(), pkey->get()) != 1) {
      ERR_clear_error();
      return absl::InvalidArgumentError(absl::StrCat(Named(f.section, f.key_key, f.key),
                                                     " does not match ",
                                                     Named(f.section, f.cert_key, f.cert)));
    }
    m.cert_info = Info(chain->first.get());
    m.cert = std::move(chain->text);
    m.key = *std::move(key);
  }
  if (!f.ca.empty()) {
    absl::StatusOr<CertFile> bundle = ReadCertificates(f.section, f.ca_key, f.ca);
    if (!bundle.ok()) return bundle.status();
    m.ca_info = Info(bundle->first.get());
    m.ca = std::move(bundle->text);
  }
  return m;
}

// Load has to run before files is moved away. The constructor is private, which rules out
// make_shared, and current_ needs no lock while no other thread knows the source.
absl::StatusOr<std::shared_ptr<Source>> Source::Open(Files files) {
  absl::StatusOr<Material> m = Load(files);
  if (!m.ok()) return m.status();
  std::shared_ptr<Source> source(new Source(std::move(files)));
  source->current_ = std::make_shared<const Material>(*std::move(m));
  return source;
}

// Under the lock there are three outcomes: refused, unchanged or swapped in. The last alone
// returns true.
bool Source::Reload() {
  absl::StatusOr<Material> m = Load(files_);
  std::shared_ptr<const Material> taken;
  {
    std::lock_guard lock(mu_);
    if (!m.ok()) {
      std::string why(m.status().message());
      // The watcher retries a broken set at least every 30 s; comparing messages keeps that to one
      // warning until the fault changes or a set loads.
      if (why == last_rejected_) return false;
      last_rejected_ = why;
      Log().Warn("TLS files not taken; the previous ones stay in use", {logx::Error(m.status())});
      return false;
    }
    last_rejected_.clear();
    // Whole texts are compared, not file times, so a touched file with the same content is no
    // change.
    if (m->cert == current_->cert && m->key == current_->key && m->ca == current_->ca) return false;
    current_ = taken = std::make_shared<const Material>(*std::move(m));
  }
  Log().Info(
      "TLS files reloaded",
      {logx::String("section", files_.section), logx::String("subject", taken->cert_info.subject),
       logx::String("expires", taken->cert.empty() ? "" : Utc(taken->cert_info.not_after))});
  // Called with mu_ released, so the callback may use Current. taken keeps the set alive even if
  // another Reload replaces current_ meanwhile.
  if (on_change_) on_change_(*taken);
  return true;
}

std::shared_ptr<const Material> Source::Current() const {
  // Copies the pointer, not the texts. A second call may return a newer set, so a certificate and
  // its key are to be taken from one call.
  std::lock_guard lock(mu_);
  return current_;
}

std::optional<Files> ServerFiles(const config::GrpcSection& g) {
  if (g.TlsCert.empty() && g.TlsKey.empty() && g.ClientCa.empty()) return std::nullopt;
  return Files{.section = "Grpc",
               .cert = g.TlsCert,
               .cert_key = "tls_cert",
               .key = g.TlsKey,
               .key_key = "tls_key",
               .ca = g.ClientCa,
               .ca_key = "client_ca"};
}

std::optional<Files> ClientFiles(const config::ReporterSection& r) {
  if (r.TlsCa.empty() && r.TlsCert.empty() && r.TlsKey.empty()) return std::nullopt;
  return Files{.section = "Reporter",
               .cert = r.TlsCert,
               .cert_key = "tls_cert",
               .key = r.TlsKey,
               .key_key = "tls_key",
               .ca = r.TlsCa,
               .ca_key = "tls_ca"};
}

// Runs Load on each configured channel and drops the material, so nothing is put to use. The first
// fault is returned with its code kept and the configuration file in front, as in `agent.conf:
// [Grpc] tls_key ...`.
absl::Status Check(const config::Config& cfg, std::string_view config_file) {
  std::optional<Files> files[] = {cfg.Grpc ? ServerFiles(*cfg.Grpc) : std::nullopt,
                                  cfg.Reporter ? ClientFiles(*cfg.Reporter) : std::nullopt};
  for (const std::optional<Files>& f : files) {
    if (!f) continue;
    absl::StatusOr<Material> m = Load(*f);
    if (!m.ok()) {
      return absl::Status(m.status().code(),
                          absl::StrCat(absl::string_view(config_file.data(), config_file.size()),
                                       ": ", m.status().message()));
    }
  }
  return absl::OkStatus();
}

// ---- the control server ----

namespace {

// Lets in only callers whose certificate names one of the allowed names: its DNS
// subjectAltNames, else its common name. Runs after the chain was verified.
class NameVerifier : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit NameVerifier(std::vector<std::string> names) : names_(std::move(names)) {}

  // Returning true tells gRPC that the decision is already in sync_status, for a refusal as well
  // as an acceptance; false would promise an answer through the callback. Cancel therefore has
  // nothing to stop.
  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)>, grpc::Status* sync_status) override {
    std::vector<std::string> presented;
    for (const grpc::string_ref& n : request->dns_names())
      presented.emplace_back(n.data(), n.size());
    // The common name counts only without DNS names: a certificate with DNS name a.example and
    // common name b.example is judged on a.example alone.
    if (presented.empty() && request->common_name().size() > 0) {
      presented.emplace_back(request->common_name().data(), request->common_name().size());
    }
    for (const std::string& p : presented) {
      for (const std::string& allowed : names_) {
        // Whole names are compared without regard to case: Agent.Example matches agent.example,
        // while a presented *.example matches only an allowed *.example.
        if (absl::EqualsIgnoreCase(p, allowed)) {
          *sync_status = grpc::Status::OK;
          return true;
        }
      }
    }
    std::string shown = presented.empty() ? "(none)" : absl::StrJoin(presented, ",");
    Log().Warn("refused a caller: its certificate names none of [Grpc] client_names",
               {logx::String("names", shown)});
    *sync_status = grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                                "certificate names none of the allowed callers");
    return true;
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  const std::vector<std::string> names_;
};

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

// The file lives in memory, so the private key gets no second copy under a name in a folder.
int NewMemfd() { return memfd_create("brantix-tls", MFD_CLOEXEC); }

// Replaces the file behind `fd` with one holding `text` (the descriptor number stays), its
// modification time set to `generation` seconds. gRPC's file watcher reads a key and its
// certificate one after the other and reads again when a file's modification time changed in
// between; distinct times make a swap between the two reads seen.
absl::Status Replace(int fd, std::string_view text, int64_t generation) {
  // The text goes into a separate file first, so a reader opening the path finds the old file or
  // the finished new one, not a half-written text.
  int fresh = NewMemfd();
  if (fresh < 0) return absl::InternalError(absl::StrCat("memfd_create: ", std::strerror(errno)));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fresh, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the text, and done moves on by that much; 0 counts as a
    // failure, since repeating it could loop for ever.
    if (n <= 0) {
      close(fresh);
      return absl::InternalError(absl::StrCat("write memfd: ", std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  // Set before dup3, so that the file carries its own time when it becomes visible behind fd.
  timespec times[2] = {{generation, 0}, {generation, 0}};
  futimens(fresh, times);
  // dup3 swaps the file behind fd in one step, and a reader that has the old one open can still
  // finish it. Duplication does not carry over close-on-exec, hence the flag.
  if (dup3(fresh, fd, O_CLOEXEC) < 0) {
    close(fresh);
    return absl::InternalError(absl::StrCat("dup3: ", std::strerror(errno)));
  }
  close(fresh);
  return absl::OkStatus();
}

// Opening this path starts at the beginning of whatever file is behind fd at that moment, so the
// path given to gRPC once stays right after each swap.
std::string FdPath(int fd) { return absl::StrCat("/proc/self/fd/", fd); }

}  // namespace

absl::StatusOr<std::unique_ptr<ServerTls>> ServerTls::Create(
    std::shared_ptr<Source> source, std::vector<std::string> client_names) {
  std::unique_ptr<ServerTls> tls(new ServerTls());
  tls->source_ = source;
  std::shared_ptr<const Material> m = source->Current();
  tls->identity_fd_ = NewMemfd();
  if (tls->identity_fd_ < 0) {
    return absl::InternalError(absl::StrCat("memfd_create: ", std::strerror(errno)));
  }
  // A reload cannot change this: a Source's paths are const, and Load refuses a configured CA file
  // without a certificate.
  bool mutual = !m->ca.empty();
  if (mutual) {
    tls->ca_fd_ = NewMemfd();
    if (tls->ca_fd_ < 0) {
      return absl::InternalError(absl::StrCat("memfd_create: ", std::strerror(errno)));
    }
  }
  // The provider below is given the paths of these files, so they need their content first.
  tls->Publish(*m);
  // The source keeps a bare pointer to the ServerTls here, so no reload may run once that is
  // destroyed, nor while the callback is being set.
  source->OnChange([t = tls.get()](const Material& changed) { t->Publish(changed); });

  // Key and chain live in one file, so that a single swap changes both.
  std::string identity = FdPath(tls->identity_fd_);
  // The last argument is the interval in seconds at which gRPC looks at the files again, so a
  // published set is picked up about a second later.
  auto provider = std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(
      identity, identity, mutual ? FdPath(tls->ca_fd_) : std::string(), 1);
  grpc::experimental::TlsServerCredentialsOptions options(provider);
  options.watch_identity_key_cert_pairs();
  if (mutual) {
    options.watch_root_certs();
    options.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  } else {
    options.set_cert_request_type(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  }
  if (!client_names.empty()) {
    options.set_certificate_verifier(
        grpc::experimental::ExternalCertificateVerifier::Create<NameVerifier>(
            std::move(client_names)));
  } else {
    options.set_certificate_verifier(
        grpc::experimental::ExternalCertificateVerifier::Create<AnyVerifier>());
  }
  tls->credentials_ = grpc::experimental::TlsServerCredentials(options);
  if (tls->credentials_ == nullptr) return absl::InternalError("cannot create TLS credentials");
  return tls;
}

ServerTls::~ServerTls() {
  if (identity_fd_ >= 0) close(identity_fd_);
  if (ca_fd_ >= 0) close(ca_fd_);
}

// A new generation for each set gives its files a new time, even for two sets published within one
// second. If the identity cannot be replaced, the CA is left alone too.
void ServerTls::Publish(const Material& m) {
  ++generation_;
  // The newline is for a certificate file that lacks a final one; the END line of the chain and
  // the BEGIN line of the key would otherwise run together.
  absl::Status s = Replace(identity_fd_, absl::StrCat(m.cert, "\n", m.key), generation_);
  if (s.ok() && ca_fd_ >= 0) s = Replace(ca_fd_, m.ca, generation_);
  if (!s.ok()) Log().Error("cannot hand the TLS files to the server", {logx::Error(s)});
}

// ---- the report client ----

std::shared_ptr<grpc::ChannelCredentials> ClientTls::Credentials(const Material& m) {
  // Empty texts stay empty fields: without a CA gRPC uses its default roots, and without a
  // certificate and key the client presents none.
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = m.ca;
  ssl.pem_private_key = m.key;
  ssl.pem_cert_chain = m.cert;
  return grpc::SslCredentials(ssl);
}

void ClientTls::Apply(grpc::ChannelArguments& args) const {
  // The server's certificate is then checked against this name instead of the host in the
  // channel's target.
  if (!server_name_.empty()) args.SetSslTargetNameOverride(server_name_);
}

// ---- the log ----

std::string_view Mode(const Source* source) {
  if (source == nullptr) return "plaintext";
  const Files& f = source->files();
  // A server is mutual when it asks callers for a CA-signed certificate; a client when it
  // presents one of its own.
  bool mutual = f.section == "Grpc" ? !f.ca.empty() : !f.cert.empty();
  return mutual ? "mutual TLS" : "TLS";
}

void LogChannel(std::string_view channel, const Source* source) {
  std::string msg = std::string(channel) + " channel: " + std::string(Mode(source));
  if (source == nullptr) {
    Log().Info(msg);
    return;
  }
  std::shared_ptr<const Material> m = source->Current();
  const CertInfo& info = m->cert.empty() ? m->ca_info : m->cert_info;
  Log().Info(msg,
             {logx::String("subject", info.subject), logx::String("expires", Utc(info.not_after))});
}

void WarnExpiring(std::string_view channel, const Source& source, SystemClock::time_point now) {
  std::shared_ptr<const Material> m = source.Current();
  const Files& f = source.files();
  struct Item {
    const std::string& text;
    const CertInfo& info;
    const std::string& path;
  };
  for (const Item& item : {Item{m->cert, m->cert_info, f.cert}, Item{m->ca, m->ca_info, f.ca}}) {
    // The empty text has to be skipped first: its not_after is the epoch and would count as
    // expired. Exactly 336 hours left still warns.
    if (item.text.empty() || item.info.not_after - now > kExpiryWarning) continue;
    // Both steps cut towards zero: 4 days and 23 hours are 119 hours, logged as 4 days, and a
    // certificate that ran out an hour ago is logged with 0.
    auto days =
        std::chrono::duration_cast<std::chrono::hours>(item.info.not_after - now).count() / 24;
    Log().Warn(item.info.not_after <= now ? "certificate has expired" : "certificate expires soon",
               {logx::String("channel", channel), logx::String("file", item.path),
                logx::String("subject", item.info.subject),
                logx::String("expires", Utc(item.info.not_after)), logx::Int("days", days)});
  }
}

// ---- the watcher ----

absl::Status Watcher::Start() {
  if (watched_.empty()) return absl::OkStatus();
  stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd_ < 0) return absl::InternalError(absl::StrCat("eventfd: ", std::strerror(errno)));
  // Without inotify (its limits reached) the files are still read every 30 s.
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) {
    Log().Warn("certificate files are read every 30 s: inotify_init1 failed",
               {logx::String("error", std::strerror(errno))});
  }
  // Folders are watched rather than files, since a rename puts a new file under the old name and a
  // watch on the file would stay with the old one. The set gives files in one folder a single
  // watch.
  std::set<std::string> folders;
  for (const Watched& w : watched_) {
    const Files& f = w.source->files();
    for (const std::string* p : {&f.cert, &f.key, &f.ca}) {
      if (p->empty()) continue;
      size_t slash = p->rfind('/');
      // "agent.crt" gives ".", "/agent.crt" gives "/" and "/etc/tls/agent.crt" gives "/etc/tls";
      // substr alone would make the second one empty.
      folders.insert(slash == std::string::npos ? "." : slash == 0 ? "/" : p->substr(0, slash));
    }
  }
  // A folder that cannot be watched is still read every 30 s.
  for (const std::string& folder : folders) {
    if (inotify_fd_ >= 0)
      inotify_add_watch(inotify_fd_, folder.c_str(),
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                            IN_ATTRIB | IN_ONLYDIR);
  }
  auto now = SystemClock::now();
  for (const Watched& w : watched_) WarnExpiring(w.channel, *w.source, now);
  thread_ = std::thread([this] { Loop(); });
  return absl::OkStatus();
}

void Watcher::Stop() {
  // After a first Stop the thread is no longer joinable and the descriptors are -1, so a second
  // call does nothing. Loop does not read the eventfd, so it stays readable and the stop is seen
  // at the next poll. The descriptors are closed after the join because Loop uses them until it
  // ends.
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (inotify_fd_ >= 0) close(inotify_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
  inotify_fd_ = stop_fd_ = -1;
}

void Watcher::ReloadAll() {
  for (const Watched& w : watched_) {
    if (w.source->Reload()) WarnExpiring(w.channel, *w.source, SystemClock::now());
  }
}

void Watcher::Loop() {
  constexpr int kPollMs = 30'000;  // files are read again at least this often
  constexpr int kSettleMs = 200;   // a burst of renames settles before the files are read ...
  constexpr auto kSettleMax = std::chrono::seconds(1);  // ... but changes that never stop do not
                                                        // hold the reading back for longer
  auto next_warning = SystemClock::now() + std::chrono::hours(24);
  for (;;) {
    // poll passes over a negative descriptor, so without inotify the loop runs on the timeout
    // alone.
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    int n = poll(fds, 2, kPollMs);
    if (n < 0 && errno == EINTR) continue;
    if (fds[0].revents != 0) return;
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      // Drain this burst and whatever follows it closely; a stop ends the wait at once.
      auto settle_end = std::chrono::steady_clock::now() + kSettleMax;
      for (;;) {
        alignas(inotify_event) char buf[4096];
        // What the events say does not matter, as all the files are read again; the descriptor is
        // non-blocking, so read fails once the queue is empty.
        while (read(inotify_fd_, buf, sizeof buf) > 0) {
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            settle_end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        fds[0].revents = fds[1].revents = 0;
        // Each event starts the 200 ms wait over, within one second in total: a file touched every
        // 100 ms keeps waking this poll until left reaches 0, and with 50 ms left the wait is 50.
        // A timeout returns 0 and means the folder is quiet.
        int settle = poll(fds, 2, static_cast<int>(std::min<int64_t>(kSettleMs, left.count())));
        if (fds[0].revents != 0) return;
        if (settle <= 0 && !(settle < 0 && errno == EINTR)) break;
      }
    }
    // Reached after a burst and after a plain timeout alike, so a change that gave no event is
    // still picked up.
    ReloadAll();
    if (SystemClock::now() >= next_warning) {
      next_warning += std::chrono::hours(24);
      for (const Watched& w : watched_) WarnExpiring(w.channel, *w.source, SystemClock::now());
    }
  }
}

}  // namespace brantix::tlsx
