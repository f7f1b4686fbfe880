/*
 * Checks durations and TLS options for the command line, opens the channel to the agent, serves
 * the report endpoint and turns the agent's answers into text. In the endpoint, gRPC threads call
 * Sink::Report, which formats a line and hands it to LineWriter, and one detached thread writes
 * the lines to standard output. RunSink blocks on stop_pipe until the signal handler writes a byte
 * to it, so the pipe has to exist before the handlers are installed. The text functions keep no
 * state and build a string from one message.
 */
#include "ctl/ctl.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "google/protobuf/util/json_util.h"
#include "grpcpp/grpcpp.h"
#include "grpcpp/resource_quota.h"
#include "pkg/logx/json.h"
#include "pkg/sys/address.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/utf8.h"
#include "pkg/tlsx/credentials.h"
#include "reporter.grpc.pb.h"

namespace brantix::ctl {

absl::StatusOr<std::chrono::milliseconds> ParseDuration(const std::string& text) {
  absl::Duration d;
  if (!absl::ParseDuration(text, &d)) {
    return absl::InvalidArgumentError("invalid duration \"" + text + "\"");
  }
  // The range is checked before the conversion, so "inf", which absl parses, is refused by the
  // upper bound and the count of milliseconds cannot overflow. "0.5ms" is refused by the lower
  // bound, while "1.9ms" passes and is cut to 1 ms.
  if (d < absl::Milliseconds(1) || d > kMaxDuration) {
    return absl::InvalidArgumentError("duration \"" + text + "\" must be from 1ms to " +
                                      absl::FormatDuration(kMaxDuration));
  }
  return std::chrono::milliseconds(absl::ToInt64Milliseconds(d));
}

namespace {

absl::StatusOr<std::string> Pem(const std::string& option, const std::string& path) {
  absl::StatusOr<std::string> text = sys::ReadFile(path, 1 << 20);
  // The option's name goes in front of the failure, so that the user sees which of several files
  // it concerns. Whatever the cause, the caller gets an invalid argument.
  if (!text.ok())
    return absl::InvalidArgumentError(absl::StrCat(option, ": ", text.status().message()));
  return text;
}

}  // namespace

absl::StatusOr<std::shared_ptr<grpc::Channel>> Connect(const Globals& g) {
  // The address is checked before the files are read, so a bad address is the error reported when
  // both are wrong.
  if (std::string why = sys::AddressProblem(g.addr, true); !why.empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat("--addr must be host:port, got \"", sys::Clip(g.addr), "\" (", why, ")"));
  }
  // One TLS option is enough to leave plaintext: --tls-server-name alone goes on with an empty
  // Material.
  if (g.tls_ca.empty() && g.tls_cert.empty() && g.tls_key.empty() && g.tls_server_name.empty()) {
    return tlsx::ClientChannel(g.addr, nullptr, "", grpc::ChannelArguments());
  }
  // True when exactly one of the two is given. With neither, a CA alone still makes TLS without a
  // client certificate.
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
  // In bytes, 16 MiB. A single line longer than this is refused even when the queue is empty.
  static constexpr size_t kMaxPending = 16 << 20;

  LineWriter() {
    // The thread uses this object until the process ends, so an instance must not be destroyed:
    // RunSink allocates its own with new and does not delete it.
    std::thread([this] { Loop(); }).detach();  // may be blocked in write() at exit
  }
  // False when the queue is full.
  bool Push(std::string line) {
    std::lock_guard lock(mu_);
    // With 16,777,000 bytes pending, a line of 300 makes 17,777,300 less a million, 16,777,300,
    // which is over 16,777,216 and is refused. A refused line changes nothing in the queue.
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
        // The condition is tested under the lock, so a line pushed before the wait began is not
        // missed and a spurious wakeup does no harm.
        cv_.wait(lock, [this] { return !lines_.empty(); });
        // The line is moved out under the lock and written after its release, so a write that
        // blocks on a full pipe does not hold up Push.
        line = std::move(lines_.front());
        lines_.pop_front();
      }
      size_t done = 0;
      while (done < line.size()) {
        // write() may take a part of the line: if 65,536 of 100,000 bytes go out, the next turn
        // writes the remaining 34,464 from that offset.
        ssize_t n = write(1, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Any other failure gives up the rest of this line; its bytes are still released below and
        // the loop goes on with the next one.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      std::lock_guard lock(mu_);
      // Released after the write, so the bound also covers the line that is being written, not
      // just those in the queue.
      pending_ -= line.size();
    }
  }

  // Guards lines_ and pending_, which Push and Loop change from different threads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  size_t pending_ = 0;
};

// The sink: each report becomes one line.
class Sink final : public ::reporter::AgentService::Service {
 public:
  // The writer is kept by reference and must outlive the sink. gRPC may run Report on several
  // threads at once, which works without a lock here because the settings are const, the counter
  // is atomic and the writer locks for itself.
  Sink(int code, std::string msg, bool summary, LineWriter& out)
      : code_(code), msg_(std::move(msg)), summary_(summary), out_(out) {}

  grpc::Status Report(grpc::ServerContext* context, const ::reporter::AgentReport* report,
                      ::reporter::Response* response) override {
    std::string line = summary_ ? Summary(*report) : Json(*report, context->peer());
    // The line is queued before the answer is filled in, so the configured code tells the client
    // that its report was accepted for output, not that it has been written.
    if (!out_.Push(std::move(line))) {
      return {grpc::StatusCode::RESOURCE_EXHAUSTED, "the sink's output does not keep up"};
    }
    response->set_code(code_);
    response->set_message(msg_);
    return grpc::Status::OK;
  }

 private:
  // "report 5 from IP: 2 domains: vm01 (UUID) running, vm02 (UUID) shutoff", in the order of
  // the uuids; a domain without a name by its uuid alone.
  std::string Summary(const ::reporter::AgentReport& report) {
    // A protobuf map has no fixed order, so the entries are sorted here by uuid. The pointers lead
    // into the report, which outlives this call.
    std::map<std::string, const ::reporter::VirtualMachine*> vms;
    for (const auto& [uuid, vm] : report.virtualmachines()) vms[uuid] = &vm;
    std::vector<std::string> each;
    for (const auto& [uuid, vm] : vms) {
      each.push_back(vm->name().empty() ? absl::StrCat(uuid, " ", vm->state())
                                        : absl::StrCat(vm->name(), " (", uuid, ") ", vm->state()));
    }
    // The first report is number 1. The increment is atomic, so two concurrent calls get different
    // numbers, though their lines may be queued in the other order. A report refused by a full
    // queue has used up its number.
    return absl::StrCat("report ", ++received_, " from ", report.ip(), ": ", vms.size(), " domains",
                        each.empty() ? "" : ": ", absl::StrJoin(each, ", "), "\n");
  }
  // The report as JSON with the time and the peer.
  static std::string Json(const ::reporter::AgentReport& report, const std::string& peer) {
    google::protobuf::util::JsonPrintOptions opts;
    // Without this, fields at zero or empty would be left out and a consumer of the lines would
    // miss their keys.
    opts.always_print_primitive_fields = true;
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(report, &json, opts);
    // The outer object is put together by hand: the peer is escaped as a JSON string, while the
    // report is already an object and goes in without quotes. The printer adds no line breaks by
    // default, which keeps each report on one line.
    std::string line = absl::StrCat(
        "{\"time\":\"", absl::FormatTime(absl::RFC3339_full, absl::Now(), absl::UTCTimeZone()),
        "\",\"peer\":");
    logx::AppendJsonString(line, peer);
    absl::StrAppend(&line, ",\"report\":", json, "}\n");
    return line;
  }

  const int code_;
  const std::string msg_;
  const bool summary_;
  std::atomic<int64_t> received_{0};
  LineWriter& out_;
};

// Global because a signal handler gets no argument of its own: OnStop writes to [1], RunSink reads
// from [0].
int stop_pipe[2] = {-1, -1};
// Runs in signal context, where locks, allocation and gRPC calls are not allowed; write() is
// permitted there.
void OnStop(int) {
  int saved = errno;  // the interrupted code may be about to read it
  char b = 1;
  [[maybe_unused]] ssize_t n = write(stop_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

// Blocks until a signal. Unreadable PEM files give kUsage, a failed pipe or listen gives
// kCallFailed, and a stop by signal gives kOk.
int RunSink(const std::string& listen, int code, const std::string& msg, const std::string& cert,
            const std::string& key, const std::string& client_ca, bool summary) {
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (!cert.empty() || !key.empty()) {
    auto c = Pem("--tls-cert", cert);
    auto k = Pem("--tls-key", key);
    if (!c.ok() || !k.ok()) {
      // When both files fail, the certificate's error is the one printed.
      std::fprintf(stderr, "%s\n", std::string((c.ok() ? k : c).status().message()).c_str());
      return kUsage;
    }
    // With a client CA the handshake fails for a client that shows no certificate or one that does
    // not verify; without it none is asked for.
    grpc::SslServerCredentialsOptions ssl(
        client_ca.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                          : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    // The private key comes first in gRPC's pair. Both are strings, so swapping them would compile
    // and fail later.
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
  // Made before the handlers below, which would otherwise write to descriptor -1 and lose the
  // stop.
  if (pipe2(stop_pipe, O_CLOEXEC) != 0) return kCallFailed;
  struct sigaction sa {};
  // The flags stay zero, without SA_RESTART, so a signal may interrupt the read below; its loop
  // takes that into account.
  sa.sa_handler = OnStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  static LineWriter* out = new LineWriter();  // its thread may outlive main
  // Declared before the server and so destroyed after it: the server keeps a plain pointer to the
  // service.
  Sink sink(code, msg, summary, *out);
  grpc::ServerBuilder builder;
  // A few reports at a time: a burst of large ones must not take all memory.
  grpc::ResourceQuota quota("sink");
  quota.SetMaxThreads(8);
  builder.SetResourceQuota(quota);
  int port = 0;
  // A port another process holds is an error, not a port shared with it (gRPC would set
  // SO_REUSEPORT, and the reports would be split between the two).
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // gRPC fills in the port during BuildAndStart and leaves it 0 when the address cannot be bound,
  // hence the two conditions after it.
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
  // A read interrupted by the signal is repeated and then finds the byte that OnStop left in the
  // pipe.
  while (read(stop_pipe[0], &b, 1) < 0 && errno == EINTR) {
  }
  // Running calls get up to 5 seconds before they are cancelled. Lines still queued in the writer
  // are not waited for.
  server->Shutdown(sys::WallNow() + std::chrono::seconds(5));
  return kOk;
}

namespace {

std::string Time(int64_t unix_seconds) {
  // Zero is what protobuf gives for a field that was not set; 86400 would print as
  // 1970-01-02T00:00:00Z.
  if (unix_seconds == 0) return "never";
  return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", absl::FromUnixSeconds(unix_seconds),
                          absl::UTCTimeZone());
}

}  // namespace

std::string DrainText(const brantix::v1::Drain& d) {
  if (!d.on()) return "not draining\n";
  // The colon is part of the optional piece, so an empty reason leaves no trailing ": ".
  return absl::StrCat("draining since ", Time(d.since_unix()), " (", d.source(), ")",
                      d.reason().empty() ? "" : ": " + d.reason(), "\n");
}

std::string GuestText(const brantix::v1::GuestInfo& guest) {
  std::string out = absl::StrCat("source: ", guest.source(), "\n");
  for (const auto& i : guest.interfaces()) {
    // The dash keeps the columns in place, so that the addresses start at the third word even
    // without a MAC.
    absl::StrAppend(&out, i.name(), " ", i.mac().empty() ? "-" : i.mac());
    for (const std::string& a : i.addresses()) absl::StrAppend(&out, " ", a);
    out += "\n";
  }
  // Comes after the interfaces and does not replace them: an answer may hold both.
  if (!guest.error().empty()) absl::StrAppend(&out, "error: ", guest.error(), "\n");
  return out;
}

std::string StatusText(const brantix::v1::StatusResponse& s) {
  std::string out;
  // Appends one "key: value" line. Nested facts, such as components, are indented by putting two
  // spaces into the key.
  auto line = [&out](const std::string& key, const std::string& value) {
    absl::StrAppend(&out, key, ": ", value, "\n");
  };
  line("version", absl::StrCat(s.version(), " (commit ", s.commit(), ")"));
  line("started", absl::StrCat(Time(s.started_unix()), ", pid ", s.pid()));
  line("config", absl::StrJoin(s.config_files(), ", "));
  const brantix::v1::Reload& r = s.last_reload();
  // An absent last_reload reads as a default message, so this test covers it as well.
  if (r.at_unix() == 0) {
    line("last reload", "none since the start");
  } else if (r.ok()) {
    line("last reload",
         absl::StrCat(Time(r.at_unix()), " taken; changed: ",
                      r.changed().empty() ? "nothing" : absl::StrJoin(r.changed(), "; ")));
  } else {
    line("last reload", absl::StrCat(Time(r.at_unix()), " refused: ", r.error()));
  }
  for (const std::string& w : r.waiting_for_restart()) line("  waits for a restart", w);
  line("health", s.health());
  for (const auto& c : s.components()) {
    line("  " + c.name(), c.reason().empty() ? c.health() : c.health() + ": " + c.reason());
  }
  if (s.has_last_pass()) {
    const brantix::v1::Pass& p = s.last_pass();
    // A failure reads "failed at STEP: ERROR (3 in a row)"; without an error text the colon goes
    // too.
    std::string outcome = p.delivered() ? "delivered"
                                        : absl::StrCat("failed at ", p.failed_step(),
                                                       p.error().empty() ? "" : ": " + p.error(),
                                                       " (", p.failed_in_a_row(), " in a row)");
    line("last pass",
         absl::StrFormat("%s (%s), %.3f s, %s; %d domains reported, %d left out, "
                         "%d stale",
                         Time(p.finished_unix()), p.trigger(), p.duration_seconds(), outcome,
                         p.domains_reported(), p.domains_left_out(), p.domains_stale()));
  } else {
    line("last pass", "none yet");
  }
  if (s.has_last_report()) {
    const brantix::v1::LastReport& lr = s.last_report();
    // Sorted by state name, so that the same counts print in the same order from one call to the
    // next.
    std::map<std::string, int> states(lr.domains_by_state().begin(), lr.domains_by_state().end());
    std::vector<std::string> counts;
    for (const auto& [state, n] : states) counts.push_back(absl::StrCat(n, " ", state));
    line("last report", absl::StrCat(Time(lr.delivered_unix()), ", ", lr.bytes(), " bytes, ",
                                     counts.empty() ? "no domains" : absl::StrJoin(counts, ", ")));
  } else {
    line("last report", "none delivered yet");
  }
  line("calls", absl::StrCat(s.calls().running(), " running, ", s.calls().queued(), " queued, ",
                             s.calls().waiting_for_vm(),
                             " waiting for their VM (power: ", s.calls().power_running(),
                             " running, ", s.calls().power_queued(), " queued)"));
  const brantix::v1::Host& h = s.host();
  if (h.has_pool()) {
    const brantix::v1::Pool& p = h.pool();
    // Binary units: 1,610,612,736 bytes print as "1.5 GiB".
    auto gib = [](uint64_t bytes) {
      return absl::StrFormat("%.1f GiB", static_cast<double>(bytes) / double(1 << 30));
    };
    // The percentage is left out for a total of 0, which would divide by zero. Multiplying by 100
    // first matters in whole numbers: 1 free of 3 gives 33, where dividing first would give 0.
    line("image pool",
         absl::StrCat(p.path(), ": ", gib(p.free_bytes()), " free of ", gib(p.total_bytes()),
                      p.total_bytes() > 0
                          ? absl::StrCat(" (", p.free_bytes() * 100 / p.total_bytes(), " %)")
                          : ""));
  } else {
    line("image pool", "not looked at yet, or its file system does not answer");
  }
  if (h.has_libvirt()) {
    line("libvirt", h.libvirt().answered()
                        ? absl::StrFormat("answered in %.3f s", h.libvirt().seconds())
                        : "did not answer: " + h.libvirt().error());
  }
  std::vector<std::string> pages;
  for (const auto& p : h.huge_pages()) {
    pages.push_back(absl::StrCat("node ", p.node(), " ", p.size_kib(), " kB: ", p.free(),
                                 " free of ", p.total()));
  }
  line("huge pages", pages.empty() ? "none" : absl::StrJoin(pages, "; "));
  if (!h.cpu_model().empty()) line("cpu", h.cpu_model());
  if (!h.cpu_flags().empty()) line("cpu flags", absl::StrJoin(h.cpu_flags(), " "));
  for (const auto& c : s.certificates()) {
    line(absl::StrCat("certificate ", c.channel(), " ", c.which()),
         absl::StrCat(c.subject(), ", expires ", Time(c.not_after_unix())));
  }
  const brantix::v1::Limits& l = s.limits();
  // A 0 is shown as "none" for the two bounds on running calls; the queue bounds print their 0 as
  // it is.
  line("limits",
       absl::StrCat("max_calls ", l.max_calls() == 0 ? "none" : std::to_string(l.max_calls()),
                    ", max_queued ", l.max_queued(), ", max_power_calls ",
                    l.max_power_calls() == 0 ? "none" : std::to_string(l.max_power_calls()),
                    ", max_power_queued ", l.max_power_queued(), ", replay_seconds ",
                    l.replay_seconds(), ", interval ", l.interval_seconds(),
                    " s, keep_stale_passes ", l.keep_stale_passes(), ", on_change ",
                    l.on_change() ? "true" : "false", ", finish_abandoned ",
                    l.finish_abandoned() ? "true" : "false"));
  line("log level", s.log_level());
  line("listen", s.listen());
  line("report", s.report_addr());
  return out;
}

std::string NotServingReason(const brantix::v1::StatusResponse& s) {
  std::vector<std::string> why;
  for (const auto& c : s.components()) {
    if (c.health() == "SERVING") continue;
    // The reason takes the place of the health word, which stands in when there is no reason;
    // StatusText shows both. With each component serving, the result is empty.
    why.push_back(c.name() + ": " + (c.reason().empty() ? c.health() : c.reason()));
  }
  return absl::StrJoin(why, "; ");
}

}  // namespace brantix::ctl
