#include "ctl/ctl.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "google/protobuf/util/json_util.h"
#include "grpcpp/grpcpp.h"
#include "grpcpp/resource_quota.h"
#include "pkg/logx/json.h"
#include "pkg/sys/fs.h"
#include "pkg/tlsx/credentials.h"
#include "reporter.grpc.pb.h"

namespace brantix::ctl {

absl::StatusOr<std::chrono::milliseconds> ParseDuration(const std::string& text) {
  absl::Duration d;
  if (!absl::ParseDuration(text, &d)) {
    return absl::InvalidArgumentError("invalid duration \"" + text + "\"");
  }
  if (d < absl::Milliseconds(1) || d > kMaxDuration) {
    return absl::InvalidArgumentError("duration \"" + text + "\" must be from 1ms to " +
                                      absl::FormatDuration(kMaxDuration));
  }
  return std::chrono::milliseconds(absl::ToInt64Milliseconds(d));
}

namespace {

absl::StatusOr<std::string> Pem(const std::string& option, const std::string& path) {
  absl::StatusOr<std::string> text = sys::ReadFile(path, 1 << 20);
  if (!text.ok())
    return absl::InvalidArgumentError(absl::StrCat(option, ": ", text.status().message()));
  return text;
}

}  // namespace

absl::StatusOr<std::shared_ptr<grpc::Channel>> Connect(const Globals& g) {
  if (g.tls_ca.empty() && g.tls_cert.empty() && g.tls_key.empty() && g.tls_server_name.empty()) {
    return tlsx::ClientChannel(g.addr, nullptr, "", grpc::ChannelArguments());
  }
  if (g.tls_cert.empty() != g.tls_key.empty()) {
    return absl::InvalidArgumentError("--tls-cert and --tls-key go together");
  }
  tlsx::Material tls;
  if (!g.tls_ca.empty()) {
    auto ca = Pem("--tls-ca", g.tls_ca);
    if (!ca.ok()) return ca.status();
    tls.ca = *ca;
  }
  if (!g.tls_cert.empty()) {
    auto cert = Pem("--tls-cert", g.tls_cert);
    if (!cert.ok()) return cert.status();
    auto key = Pem("--tls-key", g.tls_key);
    if (!key.ok()) return key.status();
    tls.cert = *cert;
    tls.key = *key;
  }
  return tlsx::ClientChannel(g.addr, &tls, g.tls_server_name, grpc::ChannelArguments());
}

namespace {

// Standard output of the sink: lines are queued, up to kMaxPending bytes, and written by a thread
// of their own, so that a reader that does not keep up (a full pipe) holds neither the calls nor
// the stop; past the bound a report is refused.
class LineWriter {
 public:
  static constexpr size_t kMaxPending = 16 << 20;

  LineWriter() {
    std::thread([this] { Loop(); }).detach();  // may be blocked in write() at exit
  }
  // False when the queue is full.
  bool Push(std::string line) {
    std::lock_guard lock(mu_);
    if (pending_ + line.size() > kMaxPending) return false;
    pending_ += line.size();
    lines_.push_back(std::move(line));
    cv_.notify_one();
    return true;
  }

 private:
  void Loop() {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !lines_.empty(); });
        line = std::move(lines_.front());
        lines_.pop_front();
      }
      size_t done = 0;
      while (done < line.size()) {
        ssize_t n = write(1, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      std::lock_guard lock(mu_);
      pending_ -= line.size();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  size_t pending_ = 0;
};

// The sink: each report becomes one line.
class Sink final : public ::reporter::AgentService::Service {
 public:
  Sink(int code, std::string msg, LineWriter& out) : code_(code), msg_(std::move(msg)), out_(out) {}

  grpc::Status Report(grpc::ServerContext* context, const ::reporter::AgentReport* report,
                      ::reporter::Response* response) override {
    google::protobuf::util::JsonPrintOptions opts;
    opts.always_print_primitive_fields = true;
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(*report, &json, opts);
    std::string line = absl::StrCat(
        "{\"time\":\"", absl::FormatTime(absl::RFC3339_full, absl::Now(), absl::UTCTimeZone()),
        "\",\"peer\":");
    logx::AppendJsonString(line, context->peer());
    absl::StrAppend(&line, ",\"report\":", json, "}\n");
    if (!out_.Push(std::move(line))) {
      return {grpc::StatusCode::RESOURCE_EXHAUSTED, "the sink's output does not keep up"};
    }
    response->set_code(code_);
    response->set_message(msg_);
    return grpc::Status::OK;
  }

 private:
  const int code_;
  const std::string msg_;
  LineWriter& out_;
};

int stop_pipe[2] = {-1, -1};
void OnStop(int) {
  int saved = errno;  // the interrupted code may be about to read it
  char b = 1;
  [[maybe_unused]] ssize_t n = write(stop_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

int RunSink(const std::string& listen, int code, const std::string& msg, const std::string& cert,
            const std::string& key, const std::string& client_ca) {
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (!cert.empty() || !key.empty()) {
    auto c = Pem("--tls-cert", cert);
    auto k = Pem("--tls-key", key);
    if (!c.ok() || !k.ok()) {
      std::fprintf(stderr, "%s\n", std::string((c.ok() ? k : c).status().message()).c_str());
      return kUsage;
    }
    grpc::SslServerCredentialsOptions ssl(
        client_ca.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                          : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_key_cert_pairs.push_back({*k, *c});
    if (!client_ca.empty()) {
      auto ca = Pem("--client-ca", client_ca);
      if (!ca.ok()) {
        std::fprintf(stderr, "%s\n", std::string(ca.status().message()).c_str());
        return kUsage;
      }
      ssl.pem_root_certs = *ca;
    }
    creds = grpc::SslServerCredentials(ssl);
  }
  if (pipe2(stop_pipe, O_CLOEXEC) != 0) return kCallFailed;
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  static LineWriter* out = new LineWriter();  // its thread may outlive main
  Sink sink(code, msg, *out);
  grpc::ServerBuilder builder;
  // A few reports at a time: a burst of large ones must not take all memory.
  grpc::ResourceQuota quota("sink");
  quota.SetMaxThreads(8);
  builder.SetResourceQuota(quota);
  int port = 0;
  builder.AddListeningPort(listen, creds, &port);
  builder.RegisterService(&sink);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "listen tcp %s: cannot listen\n", listen.c_str());
    return kCallFailed;
  }
  // The port the system picked, when the address asked for port 0.
  std::string bound = listen.substr(0, listen.rfind(':') + 1) + std::to_string(port);
  std::fprintf(stderr, "sink listening on %s\n", bound.c_str());
  char b;
  while (read(stop_pipe[0], &b, 1) < 0 && errno == EINTR) {
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  return kOk;
}

}  // namespace brantix::ctl
