// Round trips to the control service in this process, and spawns through it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "benchmark/benchmark.h"
#include "center/control/control.h"
#include "control.grpc.pb.h"
#include "grpcpp/grpcpp.h"
#include "pkg/grpcx/grpcx.h"
#include "testing/agent_process.h"
#include "testing/http_server.h"
#include "testing/tempdir.h"

extern char** environ;

namespace brantix::grpcx {
namespace {

struct Server {
  Server() {
    paths.scripts_dir = dir.Join("scripts");
    paths.virsh = dir.WriteFile("virsh", "#!/bin/sh\necho \"$@\"\n", 0755);
    script = "#!/bin/sh\n# " + std::string(1 << 20, 'x') + "\necho done\n";
    http.Set("/big.sh", {.body = script});
    handlers = std::make_unique<control::Handlers>(
        paths, [this] { return http.Base() + "/"; }, runner);
    server = std::make_unique<ControlServer>(ControlServer::Options{.host = sys::LoopbackHost()},
                                             *handlers);
    (void)server->Start();
    port = server->port();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                  grpc::InsecureChannelCredentials());
    channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
  }
  ~Server() { server->Stop(); }
  testing::TempDir dir;
  testing::HttpServer http;
  control::Paths paths;
  cmd_client::ProcessRunner runner;
  std::string script;
  std::unique_ptr<control::Handlers> handlers;
  std::unique_ptr<ControlServer> server;
  int port = 0;
  std::shared_ptr<grpc::Channel> channel;
};

Server& Shared() {
  // Initialisation of a local static is thread-safe: of 16 threads arriving together, one builds
  // the fixture and the rest wait. It is never deleted, so ~Server does not run at exit.
  static Server* s = new Server();
  return *s;
}

// Each benchmark thread drives a VM of its own: 16 threads are 16 VMs, whose calls run side by
// side.
std::string ThreadVm(const benchmark::State& state) {
  return "vm-" + std::to_string(state.thread_index());
}

void BM_OperationVM(benchmark::State& state, const std::string& action) {
  static thread_local auto stub = ::control::VMCreationService::NewStub(Shared().channel);
  ::control::OperationVMRequest req;
  req.set_uuid(ThreadVm(state));
  req.set_action(action);
  for (auto _ : state) {
    grpc::ClientContext c;
    ::control::OperationVMResponse resp;
    // A refused action has to come back with an OK status too, or the run is marked as failed.
    if (!stub->OperationVM(&c, req, &resp).ok()) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is used because the calling thread mostly sleeps while other threads do the work.
BENCHMARK_CAPTURE(BM_OperationVM, invalid_action, std::string("nope"))
    ->UseRealTime()
    ->Threads(1)
    ->Threads(16);
BENCHMARK_CAPTURE(BM_OperationVM, standin_virsh, std::string("start_vm"))
    ->UseRealTime()
    ->Threads(1)
    ->Threads(16);

void BM_CreateVMVerified1MiB(benchmark::State& state) {
  static thread_local auto stub = ::control::VMCreationService::NewStub(Shared().channel);
  ::control::CreateVMRequest req;
  req.set_script_name("big.sh");
  // Hashed once, ahead of the loop, so the client's own MD5 is not timed.
  req.set_script_md5(testing::Md5Hex(Shared().script));
  req.set_uuid(ThreadVm(state));
  for (auto _ : state) {
    grpc::ClientContext c;
    ::control::CreateVMResponse resp;
    if (!stub->CreateVM(&c, req, &resp).ok()) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateVMVerified1MiB)->UseRealTime()->Threads(1)->Threads(16);

}  // namespace
}  // namespace brantix::grpcx

namespace brantix::grpcx {
namespace {

// The same stand-in virsh spawned directly by the client, for comparison with the calls above.
void BM_DirectSpawnStandinVirsh(benchmark::State& state) {
  std::string path = Shared().paths.virsh, a1 = "start", a2 = "u1";
  char* argv[] = {path.data(), a1.data(), a2.data(), nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Keeps the script's echo out of the benchmark's output.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    int st;
    // Waiting makes an iteration cover the script's whole run, and reaps the child so that zombies
    // do not pile up.
    waitpid(pid, &st, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectSpawnStandinVirsh)->UseRealTime()->Threads(1)->Threads(16);

}  // namespace
}  // namespace brantix::grpcx
