// The simplest honest control server, for comparison with the agent: grpc++'s synchronous API,
// and OperationVM runs PROGRAM with the action's virsh word and the UUID: posix_spawn, standard
// output and error on pipes, a process group of its own, both read to their end under the
// call's deadline, then waitpid. Its standard output is the answer.
//
//   brantix_bench_sync_server PORT PROGRAM
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "control.grpc.pb.h"
#include "grpcpp/grpcpp.h"

extern char** environ;

namespace {

class Service final : public ::control::VMCreationService::Service {
 public:
  explicit Service(std::string program) : program_(std::move(program)) {}

  grpc::Status OperationVM(grpc::ServerContext* c, const ::control::OperationVMRequest* req,
                           ::control::OperationVMResponse* resp) override {
    // The ids come over as string copies because argv needs writable char pointers, and these
    // locals outlive the spawn call.
    std::string word = req->action() == "start_vm"    ? "start"
                       : req->action() == "reboot_vm" ? "reset"
                                                      : "destroy";
    std::string uuid = req->uuid();
    char* argv[] = {program_.data(), word.data(), uuid.data(), nullptr};
    int out[2], err[2];
    // Close-on-exec keeps these ends out of programs that concurrent calls spawn; a write end
    // leaked there would hold back end-of-file here until that program exited.
    if (pipe2(out, O_CLOEXEC) != 0) return {grpc::StatusCode::RESOURCE_EXHAUSTED, "pipe"};
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]), close(out[1]);
      return {grpc::StatusCode::RESOURCE_EXHAUSTED, "pipe"};
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The dup2 copies on 1 and 2 lose close-on-exec, so they survive the exec while the original
    // descriptors close.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child leader of a new group whose id equals its pid; kill(-pid) below
    // depends on that.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program_.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent has to drop its write ends before reading, or the pipes would never reach
    // end-of-file.
    close(out[1]), close(err[1]);
    if (rc != 0) {
      close(out[0]), close(err[0]);
      return {grpc::StatusCode::UNKNOWN, "spawn failed"};
    }
    std::string stdout_text;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    bool late = false;
    // Both pipes are polled together, since a program blocked on a full, unread error pipe would
    // never finish its output.
    while (open_fds > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          c->deadline() - std::chrono::system_clock::now());
      // Without a deadline poll gets -1 and waits indefinitely; 2.5 s left gives 2500, and a
      // deadline already passed gives 0 instead of a negative wait.
      int wait = c->deadline() == std::chrono::system_clock::time_point::max()
                     ? -1
                     : static_cast<int>(std::max<int64_t>(0, left.count()));
      if (poll(fds, 2, wait) == 0 || c->IsCancelled()) {
        late = true;
        break;
      }
      for (pollfd& p : fds) {
        // Once closed, an entry has fd -1, which poll ignores, so the other pipe can go on alone.
        if (p.fd < 0 || p.revents == 0) continue;
        char buf[4096];
        ssize_t n = read(p.fd, buf, sizeof buf);
        // Bytes from standard error are read to keep the program moving, then dropped.
        if (n > 0 && p.fd == out[0]) stdout_text.append(buf, static_cast<size_t>(n));
        if (n <= 0) {
          close(p.fd);
          p.fd = -1;
          --open_fds;
        }
      }
    }
    for (pollfd& p : fds) {
      if (p.fd >= 0) close(p.fd);
    }
    // The kill comes before waitpid: until the child is reaped, its pid cannot be reused for
    // another process.
    if (late) kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (late) return {grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {grpc::StatusCode::UNKNOWN, "exit"};
    resp->set_message(stdout_text);
    return grpc::Status::OK;
  }

 private:
  std::string program_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  // An ignored signal stays ignored across exec, so the spawned programs inherit this setting.
  signal(SIGPIPE, SIG_IGN);
  Service service(argv[2]);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("127.0.0.1:") + argv[1], grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 1;
  // Flushed by hand because output to a pipe is buffered, and Wait would block with the line still
  // unsent.
  std::printf("listening\n");
  std::fflush(stdout);
  server->Wait();
}
