// What TLS costs the agent, side by side with plaintext in one run: control calls from 16
// callers on connections they keep, and the agent's CPU per report.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "bench/agent_stats.h"
#include "benchmark/benchmark.h"
#include "control.grpc.pb.h"
#include "grpcpp/grpcpp.h"
#include "testing/agent_process.h"
#include "testing/certs.h"
#include "testing/report_sink.h"
#include "testing/tempdir.h"

namespace brantix::testing {
namespace {

using namespace std::chrono_literals;

std::string Line(const std::string& key, const std::string& value) {
  return key + " = \"" + value + "\"\n";
}

// Appends the lines to the table `table` of the configuration file (TOML allows the table once:
// the file is rewritten with the lines after its header).
void AddToTable(const std::string& cfg, const std::string& table, const std::string& lines) {
  std::string text = ReadFile(cfg);
  std::string header = "[" + table + "]\n";
  text.insert(text.find(header) + header.size(), lines);
  std::ofstream(cfg, std::ios::trunc) << text;
}

// Agent CPU per OperationVM call (an invalid action: no program runs, the call is all there is)
// and calls per second, from 16 callers with a connection each; 0: plaintext, 1: mutual TLS.
void BM_ControlCallsTls(benchmark::State& state) {
  const Certs& certs = StandardCerts();
  bool tls = state.range(0) == 1;
  TempDir dir;
  int port = FreePort();
  std::string cfg = Config(dir, port, "127.0.0.1:1", 3600);
  if (tls) {
    AddToTable(cfg, "Grpc",
               Line("tls_cert", certs.Crt("server")) + Line("tls_key", certs.Key("server")) +
                   Line("client_ca", certs.Crt("ca")) + "client_names = [\"mgmt.example\"]\n");
  }
  AgentProcess agent({.args = {"-c", cfg}});
  while (!Ready(agent)) std::this_thread::sleep_for(1ms);
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (tls) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = certs.CrtPem("ca");
    ssl.pem_cert_chain = certs.CrtPem("client");
    ssl.pem_private_key = certs.KeyPem("client");
    creds = grpc::SslCredentials(ssl);
  }
  std::vector<std::unique_ptr<::control::VMCreationService::Stub>> stubs;
  for (int i = 0; i < 16; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stubs.push_back(::control::VMCreationService::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), creds, args)));
  }
  auto call_all = [&](int per_caller) {
    std::vector<std::thread> threads;
    for (auto& stub : stubs) {
      threads.emplace_back([&stub, per_caller] {
        ::control::OperationVMRequest req;
        req.set_action("nope");
        for (int i = 0; i < per_caller; ++i) {
          grpc::ClientContext c;
          ::control::OperationVMResponse resp;
          stub->OperationVM(&c, req, &resp);
        }
      });
    }
    for (auto& t : threads) t.join();
  };
  call_all(100);  // connect and warm up
  const int kPerCaller = 1000;
  long cpu_before = CpuTicks(agent.pid());
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) call_all(kPerCaller);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = static_cast<double>(CpuTicks(agent.pid()) - cpu_before) /
               static_cast<double>(sysconf(_SC_CLK_TCK));
  state.counters["calls_per_s"] = 16.0 * kPerCaller / secs;
  state.counters["agent_cpu_us_per_call"] = 1e6 * cpu / (16.0 * kPerCaller);
  agent.Signal(SIGTERM);
  agent.Wait(10s);
}
BENCHMARK(BM_ControlCallsTls)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Agent CPU per report at a 1 s interval with 10 domains, each report on the pool's channels as
// they come (a connection idle for 1 s is closed, so most reports connect anew); 0: plaintext,
// 1: mutual TLS. The collector's other work is in both figures alike.
void BM_ReportsTls(benchmark::State& state) {
  const Certs& certs = StandardCerts();
  bool tls = state.range(0) == 1;
  std::shared_ptr<grpc::ServerCredentials> service_creds;
  if (tls) {
    grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_key_cert_pairs.push_back({certs.KeyPem("server"), certs.CrtPem("server")});
    ssl.pem_root_certs = certs.CrtPem("ca");
    service_creds = grpc::SslServerCredentials(ssl);
  }
  ReportSink sink(0, service_creds);
  TempDir dir;
  auto binds = MakeHost(dir, 10);
  std::string cfg = Config(dir, FreePort(), sink.Address(), 1);
  if (tls) {
    AddToTable(cfg, "Reporter",
               Line("tls_ca", certs.Crt("ca")) + Line("tls_cert", certs.Crt("client")) +
                   Line("tls_key", certs.Key("client")));
  }
  AgentProcess agent({.args = {"-c", cfg}, .binds = binds, .scratch = dir.Join("scratch")});
  while (!Ready(agent)) std::this_thread::sleep_for(1ms);
  sink.WaitFor(2, 10s);
  long cpu_before = CpuTicks(agent.pid());
  size_t reports_before = sink.Reports().size();
  for (auto _ : state) std::this_thread::sleep_for(30s);
  double cpu = static_cast<double>(CpuTicks(agent.pid()) - cpu_before) /
               static_cast<double>(sysconf(_SC_CLK_TCK));
  double reports = static_cast<double>(sink.Reports().size() - reports_before);
  state.counters["reports"] = reports;
  state.counters["agent_cpu_ms_per_report"] = reports > 0 ? 1e3 * cpu / reports : 0;
  agent.Signal(SIGTERM);
  agent.Wait(10s);
}
BENCHMARK(BM_ReportsTls)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace brantix::testing
