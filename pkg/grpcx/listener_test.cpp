#include "pkg/net/listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "health.grpc.pb.h"
#include "pkg/grpcx/grpcx.h"
#include "pkg/sys/fd.h"
#include "testing/log_capture.h"
#include "testing/program_handlers.h"

namespace brantix::grpcx {
namespace {

using namespace std::chrono_literals;

// A TCP connection to 127.0.0.1:`port` that completes the HTTP/2 preface and settings and then
// says nothing more.
sys::Fd SilentPeer(int port) {
  sys::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return sys::Fd();
  static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const char settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};  // an empty SETTINGS frame
  [[maybe_unused]] ssize_t n = write(fd.get(), kPreface, sizeof kPreface - 1);
  n = write(fd.get(), settings, sizeof settings);
  return fd;
}

// Whether the server ends the connection within `limit` (what it sends meanwhile is read away).
bool EndedWithin(int fd, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
}

class ListenerTest : public ::testing::Test {
 protected:
  void StartServer(ServerLimits limits) {
    testing::LogCapture::Get();
    server_ = std::make_unique<ControlServer>(
        ControlServer::Options{.host = sys::LoopbackHost(), .limits = limits}, handlers_);
    ASSERT_TRUE(server_->Start().ok());
  }
  cmd_client::ProcessRunner runner_;
  testing::ProgramHandlers handlers_{"/bin/true", runner_};
  std::unique_ptr<ControlServer> server_;
};

std::atomic<int> waits_to_fail{0};
int FailingWait(int epfd, epoll_event* events, int max, int timeout) {
  if (waits_to_fail.fetch_sub(1) > 0) {
    errno = EINVAL;
    return -1;
  }
  return ::epoll_wait(epfd, events, max, timeout);
}

// A listener whose wait fails says so once and leaves its server not serving; trying again, it
// takes connections once the wait works, and the server serves again.
TEST_F(ListenerTest, AFailingWaitIsToldAndTriedAgain) {
  waits_to_fail = 1 << 30;
  ServerLimits limits;
  limits.listener_wait = FailingWait;
  testing::LogCapture::Get().Clear();
  StartServer(limits);
  const std::string told = "the control port cannot wait for connections; trying again";
  ASSERT_TRUE(testing::LogCapture::Get().WaitForMsg(told, 1, 10s));
  EXPECT_EQ(server_->health(), obs::Health::kNotServing);
  EXPECT_FALSE(server_->Responsive(300ms));
  EXPECT_EQ(testing::LogCapture::Get().WithMsg(told).size(), 1u);
  waits_to_fail = 0;
  EXPECT_TRUE(server_->Responsive(10s));
  EXPECT_EQ(server_->health(), obs::Health::kServing);
}

// A connection that starts no call is ended after the first-call bound; one that carried a
// call, once it has had none in flight for the idle bound.
TEST_F(ListenerTest, ConnectionsThatCallNothingOrNoMoreAreEnded) {
  ServerLimits limits;
  limits.first_call = 300ms;
  limits.idle = 600ms;
  StartServer(limits);
  sys::Fd silent = SilentPeer(server_->port());
  ASSERT_TRUE(silent.ok());
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()),
                                     grpc::InsecureChannelCredentials());
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext c;
  grpc::health::v1::HealthCheckRequest req;
  grpc::health::v1::HealthCheckResponse resp;
  req.set_service(kControlService);
  ASSERT_TRUE(stub->Check(&c, req, &resp).ok());
  EXPECT_TRUE(EndedWithin(silent.get(), 20s));
  // The channel that called is let go once idle: it leaves READY.
  EXPECT_TRUE(
      channel->WaitForStateChange(GRPC_CHANNEL_READY, std::chrono::system_clock::now() + 20s));
  EXPECT_NE(channel->GetState(false), GRPC_CHANNEL_READY);
}

// Calls one after another on one connection wake the listener's loop at most for the first
// bound it learns of: the loop finds the later ones when it looks.
TEST_F(ListenerTest, CallsOneAfterAnotherDoNotEachWakeTheLoop) {
  StartServer({});
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()),
                                     grpc::InsecureChannelCredentials());
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(kControlService);
  for (int i = 0; i < 20; ++i) {
    grpc::ClientContext c;
    grpc::health::v1::HealthCheckResponse resp;
    ASSERT_TRUE(stub->Check(&c, req, &resp).ok());
  }
  EXPECT_LE(server_->connections().woken, 2u);
}

// The listener's accounting of a connection follows its calls.
TEST_F(ListenerTest, AConnectionIsHeldWhileItHasACallInFlight) {
  ServerLimits limits;
  // Long enough for the watch's call to begin under the sanitizer on a busy machine.
  limits.first_call = 1500ms;
  StartServer(limits);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()),
                                     grpc::InsecureChannelCredentials());
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext watch;
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(kControlService);
  auto reader = stub->Watch(&watch, req);
  grpc::health::v1::HealthCheckResponse resp;
  ASSERT_TRUE(reader->Read(&resp));  // the stream is open: a call in flight
  // A silent peer opened afterwards goes at its bound; the watching connection stays.
  sys::Fd silent = SilentPeer(server_->port());
  EXPECT_TRUE(EndedWithin(silent.get(), 20s));
  EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
  watch.TryCancel();
  reader->Finish();
}

}  // namespace
}  // namespace brantix::grpcx
