/*
 * Takes connections on the control port, hands each to gRPC and keeps a duplicate descriptor
 * through which it can end the connection later. Open binds the sockets, Start puts them in an
 * epoll set driven by a loop or a thread, and Stop undoes both. Turn does the work: it waits,
 * drops ended connections, accepts new ones, ends those whose bound has passed and works out when
 * to look again. The call hooks change the same connection table from other threads, so it is
 * guarded by mu_, which is released while gRPC takes a connection.
 */
#include "pkg/net/listener.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "absl/strings/str_cat.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/address.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/thread.h"

namespace brantix::net {
namespace {

// A port is forgotten once 64 newer connections have been taken, so WaitAccepted must ask before
// then.
constexpr size_t kRecentPorts = 64;
// After gRPC's own goodbye at the idle bound, what is still there is ended this much later.
constexpr std::chrono::seconds kIdleGrace{10};
// At a stop, the moment gRPC's goodbye has to go out before an idle connection is ended.
constexpr std::chrono::milliseconds kDrainGrace{100};

// epoll's data for the listening sockets and the wake-up: below every Conn pointer.
constexpr uint64_t kWakeTag = 1;
// How long a failed wait waits before it is tried again.
constexpr std::chrono::milliseconds kRetry{100};

// Tag 2 stands for sockets_[0] and tag 65 for sockets_[63]; Open stops at 64 sockets, so the range
// covers them.
bool IsListenTag(uint64_t tag) { return tag >= 2 && tag < 2 + 64; }

}  // namespace

std::string ListenPrefix(const sys::Host& host, int port) {
  return absl::StrCat("listen tcp ", host.text(), ":", port, ": ");
}

absl::StatusOr<std::unique_ptr<Listener>> Listener::Open(const sys::Host& host, int port,
                                                         Options options) {
  auto fail = [&](const std::string& why, int err = 0) {
    return sys::WithErrno(absl::UnavailableError(absl::StrCat(ListenPrefix(host, port), why)), err);
  };
  absl::StatusOr<std::vector<sockaddr_storage>> addrs = sys::Resolve(host, port, true);
  if (!addrs.ok()) return fail(std::string(addrs.status().message()));
  std::vector<sys::Fd> sockets;
  int bound = port;
  for (sockaddr_storage& a : *addrs) {
    if (sockets.size() >= 64) break;
    // Every address of a name on the same port: the one the system picked for the first.
    if (a.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(static_cast<uint16_t>(bound));
    } else {
      reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(static_cast<uint16_t>(bound));
    }
    sys::Fd s(socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) {
      // Saved at once, since building the message may change errno.
      const int err = errno;
      return fail(absl::StrCat("socket: ", sys::Reason(err)), err);
    }
    int one = 1, zero = 0;
    setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // With V6ONLY off, the IPv6 wildcard socket takes IPv4 clients as well.
    if (a.ss_family == AF_INET6 && host.kind == sys::Host::Kind::kEvery) {
      setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    socklen_t len = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), len) != 0) {
      const int err = errno;
      return fail(absl::StrCat("bind: ", sys::Reason(err)), err);
    }
    if (listen(s.get(), SOMAXCONN) != 0) {
      const int err = errno;
      return fail(absl::StrCat("listen: ", sys::Reason(err)), err);
    }
    // With port 0 the first bind might get 40001; `bound` then becomes 40001, and the remaining
    // addresses and port() use it.
    if (bound == 0) {
      sockaddr_storage got{};
      socklen_t got_len = sizeof got;
      getsockname(s.get(), reinterpret_cast<sockaddr*>(&got), &got_len);
      bound = ntohs(got.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&got)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&got)->sin_port);
    }
    sockets.push_back(std::move(s));
  }
  return std::unique_ptr<Listener>(new Listener(std::move(sockets), bound, options));
}

Listener::Listener(std::vector<sys::Fd> sockets, int port, Options options)
    : opts_(options), port_(port), sockets_(std::move(sockets)) {}

Listener::~Listener() { Stop(); }

absl::Status Listener::Start(grpc::experimental::ExternalConnectionAcceptor* acceptor) {
  acceptor_ = acceptor;
  epoll_.Reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_)
    return absl::ResourceExhaustedError(absl::StrCat("epoll_create1: ", sys::Reason(errno)));
  wake_.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_) return absl::ResourceExhaustedError(absl::StrCat("eventfd: ", sys::Reason(errno)));
  spare_.Reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Level-triggered: a socket whose backlog is not empty is reported again at the next wait.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
  for (size_t i = 0; i < sockets_.size(); ++i) {
    ev.data.u64 = 2 + i;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, sockets_[i].get(), &ev);
  }
  if (opts_.loop != nullptr) {
    // The loop has already done the waiting, so Turn gets timeout 0. Its answer is the timer's
    // next time; none, when stopping, becomes max().
    timer_ = opts_.loop->AddTimer(Clock::time_point::max(), [this] {
      return std::optional<Clock::time_point>(Turn(0).value_or(Clock::time_point::max()));
    });
    // An epoll descriptor is itself readable when something in its set is ready, so the loop can
    // watch the whole set as one source. The timer is rearmed because the turn may have changed
    // which bound comes first.
    absl::StatusOr<sys::Loop::Id> source =
        opts_.loop->Watch(epoll_.get(), EPOLLIN, [this](uint32_t) {
          if (std::optional<Clock::time_point> next = Turn(0)) opts_.loop->Rearm(timer_, *next);
        });
    if (!source.ok()) {
      // The timer's callback holds `this`, so it must not outlive a failed Start.
      opts_.loop->Remove(std::exchange(timer_, 0));
      return source.status();
    }
    source_ = *source;
    return absl::OkStatus();
  }
  absl::StatusOr<std::thread> t = sys::StartThread("brantix-listen", [this] { Run(); });
  if (!t.ok()) return t.status();
  thread_ = *std::move(t);
  return absl::OkStatus();
}

// A repeated call keeps the first drain time. The emptied entries stay in sockets_, so tags still
// match their indexes. The wake-up makes the loop work out the bounds anew, now with kDrainGrace
// for idle connections.
void Listener::Drain() {
  {
    std::lock_guard lock(mu_);
    if (draining_ || stopping_) return;
    draining_ = sys::SteadyNow();
    for (sys::Fd& s : sockets_) {
      if (epoll_) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, s.get(), nullptr);
      s.Reset();
    }
  }
  Wake();
}

// The entries stay in conns_: the shutdown raises a hang-up event, and the next turn removes them.
void Listener::CloseAll() {
  std::lock_guard lock(mu_);
  for (auto& [key, c] : conns_) shutdown(c->handle.get(), SHUT_RDWR);
}

// The flag is set before the wake-up, so the turn it causes sees it and returns none. Sockets and
// connections are cleared once no turn can run any more. A second call finds nothing left to join
// or remove.
void Listener::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  if (opts_.loop != nullptr) {  // after the turn in progress
    if (source_ != 0) opts_.loop->Remove(std::exchange(source_, 0));
    if (timer_ != 0) opts_.loop->Remove(std::exchange(timer_, 0));
  }
  sockets_.clear();
  std::lock_guard lock(mu_);
  conns_.clear();  // only our duplicates: gRPC ends its connections itself
}

// Wake-ups add up in the eventfd's counter, so several before one turn cost a single pass. A write
// that fails because the counter is full loses nothing: the descriptor is readable already.
void Listener::Wake() {
  if (!wake_) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_.get(), &one, sizeof one);
}

void Listener::Run() {
  Clock::time_point next = Clock::time_point::max();
  for (;;) {
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with timeout 0. A time
      // already past gives 0, and the upper limit keeps the value within an int.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - sys::SteadyNow()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
    }
    std::optional<Clock::time_point> due = Turn(timeout);
    if (!due) return;
    next = *due;
  }
}

std::optional<Listener::Clock::time_point> Listener::Turn(int timeout_ms) {
  epoll_event events[256];
  Clock::time_point next = Clock::time_point::max();
  int n = opts_.wait(epoll_.get(), events, 256, timeout_ms);
  // An interrupted wait counts as a turn without events, and the bounds are still checked.
  if (n < 0 && errno != EINTR) {
    absl::Status failed = absl::UnavailableError(absl::StrCat("epoll_wait: ", sys::Reason(errno)));
    bool first = false;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return std::nullopt;
      first = failure_.ok();
      failure_ = failed;
    }
    if (first) {
      logx::Log().Error("the control port cannot wait for connections; trying again",
                        {logx::Error(failed)});
    }
    // Sleeping here would hold up the loop's other sources, so the retry is left to the timer. On
    // its own thread the listener sleeps and then polls at once.
    if (opts_.loop != nullptr) return sys::SteadyNow() + kRetry;
    std::this_thread::sleep_for(kRetry);
    return sys::SteadyNow();
  }
  // Accepting waits until all events are handled: AcceptAll locks mu_ itself, and making room
  // there can free a Conn that a later event still points to.
  std::vector<int> to_accept;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return std::nullopt;
    if (!failure_.ok()) {
      failure_ = absl::OkStatus();
      logx::Log().Info("the control port waits for connections again");
    }
    for (int i = 0; i < std::max(n, 0); ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        uint64_t v;
        // Reading sets the counter back to zero; otherwise each following wait would return at
        // once.
        [[maybe_unused]] ssize_t r = read(wake_.get(), &v, sizeof v);
      } else if (IsListenTag(tag)) {
        if (!draining_) to_accept.push_back(sockets_[tag - 2].get());
      } else {
        // The connection ended (its peer left, or gRPC shut it down): our duplicate goes.
        auto* conn = reinterpret_cast<Conn*>(events[i].data.ptr);
        // Closing our duplicate would not remove the registration while gRPC still holds the same
        // socket, and a later event would then carry a pointer to a freed Conn.
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, conn->handle.get(), nullptr);
        conns_.erase(conn->key);
      }
    }
  }
  for (int fd : to_accept) AcceptAll(fd);
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    const auto now = sys::SteadyNow();
    // Runs after the accepts, so the first-call bounds of new connections count towards `next`.
    next = Enforce(now);
    // Many connections gone: what gRPC kept for them goes back to the system once it has let
    // them go too (a moment later).
    peak_ = std::max(peak_, conns_.size());
    // With a peak of 300 connections and 44 left, 300 >= 44 + 256 holds and a trim is set for one
    // second later. A trim already pending is not pushed back.
    if (!trim_at_ &&
        (peak_ >= conns_.size() + kTrimAfter || calls_peak_ >= calls_ + kTrimAfterCalls)) {
      trim_at_ = now + kTrimDelay;
      trims_left_ = 2;
    }
    if (trim_at_ && now >= *trim_at_) {
      trim = true;
      trim_at_.reset();
      peak_ = conns_.size();
      calls_peak_ = calls_;
      // gRPC lets some of a connection's memory go later than the connection: once more.
      if (--trims_left_ > 0) trim_at_ = now + kTrimAgain;
    }
    if (trim_at_) next = std::min(next, *trim_at_);
    // Set under the same lock as the bounds were checked, so CallEnded and Refused can compare
    // against it and wake the loop just for something earlier.
    armed_ = next;
  }
  // Outside the lock, since walking the heap can take a while and the call hooks need mu_.
  if (trim) malloc_trim(0);
  return next;
}

absl::Status Listener::failure() {
  std::lock_guard lock(mu_);
  return failure_;
}

void Listener::AcceptAll(int listen_fd) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd =
        accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    // Kept before the lock and MakeRoom can overwrite errno.
    const int err = errno;
    int handed = -1;
    {
      std::lock_guard lock(mu_);
      if (fd < 0 && (err == EMFILE || err == ENFILE)) {
        if (MakeRoom()) continue;
        // Nothing to give up: the spare makes room to take the connection and close it, so
        // that the backlog does not hold the listener's attention forever.
        if (!spare_) return;
        spare_.Reset();
        int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          close(c);
          ++stats_.shed;
        }
        spare_.Reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (c < 0) return;
        continue;
      }
      if (fd < 0) return;  // EAGAIN: nothing more waits (or an error the next wake-up sees)
      handed = Take(fd, peer, len);
    }
    if (handed < 0) continue;
    // Outside the lock: gRPC may run our call hooks on its own threads meanwhile.
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
    p.listener_fd = -1;
    // From here this descriptor is gRPC's to close; the listener has its duplicate.
    p.fd = handed;
    acceptor_->HandleNewConnection(&p);
  }
}

// Negative descriptors pass through unchanged, which Take relies on when its fcntl fails. With a
// limit of 1000, descriptor 1003 is too high: a connection is evicted and fcntl picks the lowest
// free number, perhaps 40. Another thread may grab the freed number first, hence the second
// attempt. `fd` is closed whenever it is not returned itself.
int Listener::Low(int fd) {
  const int limit = opts_.keep_descriptors_from;
  if (limit <= 0 || fd < limit) return fd;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!MakeRoom()) break;
    int low = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (low >= 0 && low < limit) {
      close(fd);
      return low;
    }
    if (low >= 0) close(low);
  }
  close(fd);
  return -1;
}

// The key must read the same as PeerAddressText of gRPC's peer, or the call hooks will not find
// the connection. A connection shed here still counts as accepted. It enters conns_ last, so
// making room for its own descriptors cannot evict it.
int Listener::Take(int fd, const sockaddr_storage& peer, socklen_t len) {
  ++stats_.accepted;
  std::string key = sys::AddressText(reinterpret_cast<const sockaddr*>(&peer), len);
  fd = Low(fd);
  int handle = fd < 0 ? -1 : Low(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (fd < 0 || handle < 0) {
    if (fd >= 0) close(fd);
    ++stats_.shed;
    return -1;
  }
  // Whoever waits for this connection (the liveness probe) learns it was taken.
  int client_port = 0;
  if (peer.ss_family == AF_INET6) {
    client_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
  } else if (peer.ss_family == AF_INET) {
    client_port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
  }
  recent_ports_.push_back(client_port);
  if (recent_ports_.size() > kRecentPorts) recent_ports_.pop_front();
  accepted_cv_.notify_all();

  auto conn = std::make_unique<Conn>();
  conn->handle.Reset(handle);
  conn->key = key;
  conn->accepted = conn->active = sys::SteadyNow();
  epoll_event ev{};
  // No EPOLLIN: reading is gRPC's business, and the listener just wants to know of the end.
  ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  // The Conn lives on the heap, so this pointer stays valid when its unique_ptr moves into the
  // map.
  ev.data.ptr = conn.get();
  // An entry of the same address is of a connection that ended unseen: it goes.
  if (auto old = conns_.find(key); old != conns_.end()) {
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, old->second->handle.get(), nullptr);
    conns_.erase(old);
  }
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, handle, &ev) == 0) {
    conns_[key] = std::move(conn);
  }  // else not watched, and so not held either: gRPC still serves it
  return fd;
}

// A connection that has had no call yet is ranked by when it was accepted, since `active` starts
// there. Needs mu_ held.
bool Listener::MakeRoom() {
  Conn* oldest = nullptr;
  for (auto& [key, c] : conns_) {
    if (c->calls > 0) continue;
    if (oldest == nullptr || c->active < oldest->active) oldest = c.get();
  }
  if (oldest == nullptr) return false;
  ++stats_.evicted;
  End(oldest);
  return true;
}

// The shutdown acts on the socket shared with gRPC, which then sees the end on its own descriptor;
// closing our duplicate alone would leave the connection open. `conn` is gone afterwards.
void Listener::End(Conn* conn) {
  shutdown(conn->handle.get(), SHUT_RDWR);
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, conn->handle.get(), nullptr);
  conns_.erase(conn->key);
}

// With the default options, a connection that never calls is due 30 s after it was accepted, and
// one gone idle 310 s after its last call (300 plus the grace). A refusal makes it due after 1 s
// even with calls in flight; otherwise a call in flight means max(). While draining, idle
// connections are due 100 ms after the drain began, whatever their other bounds.
Listener::Clock::time_point Listener::Due(const Conn& c) const {
  auto due = Clock::time_point::max();
  if (draining_ && c.calls == 0) return *draining_ + kDrainGrace;
  if (c.refused) due = *c.refused + opts_.refused;
  if (c.calls == 0) {
    due = std::min(due,
                   c.called ? c.active + opts_.idle + kIdleGrace : c.accepted + opts_.first_call);
  }
  return due;
}

Listener::Clock::time_point Listener::Enforce(Clock::time_point now) {
  // Gathered first and ended afterwards, because End erases from the map being walked.
  std::vector<Conn*> due;
  auto next = Clock::time_point::max();
  for (auto& [key, c] : conns_) {
    auto at = Due(*c);
    if (at <= now) {
      due.push_back(c.get());
    } else {
      next = std::min(next, at);
    }
  }
  for (Conn* c : due) {
    ++stats_.closed;
    End(c);
  }
  return next;
}

}  // namespace brantix::net
