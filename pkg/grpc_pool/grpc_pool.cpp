#include "pkg/grpc_pool/grpc_pool.h"

#include <algorithm>
#include <vector>

#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"
#include "pkg/sys/thread.h"

namespace brantix::grpc_pool {

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
  if (this != &other) {
    Close();
    pool_ = std::exchange(other.pool_, nullptr);
    channel_ = std::move(other.channel_);
    created_ = other.created_;
  }
  return *this;
}

void PooledConn::Close() {
  if (pool_ == nullptr) return;
  std::exchange(pool_, nullptr)->GiveBack(std::move(channel_), created_);
  channel_.reset();
}

absl::StatusOr<std::unique_ptr<Pool>> Pool::Create(Factory factory, Options opts) {
  std::unique_ptr<Pool> pool(new Pool(std::move(factory), opts));
  auto now = pool->opts_.clock->Now();
  std::lock_guard lock(pool->mu_);
  for (int i = 0; i < pool->opts_.capacity; ++i) {
    Slot slot;
    if (i < pool->opts_.initial) {
      absl::StatusOr<Channel> ch = pool->factory_();
      if (!ch.ok()) return ch.status();
      slot = {*std::move(ch), now, now};
    }
    pool->queue_.push_back(std::move(slot));
  }
  return pool;
}

absl::StatusOr<PooledConn> Pool::Get(const ctx::CtxPtr& ctx) {
  Slot slot;
  {
    // A caller that gives up wakes the waiters, so that its own wait ends at once.
    ctx::OnDone wake(ctx, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    while (queue_.empty()) {
      if (!ctx->Err().ok()) return absl::UnavailableError("grpc pool: client pool timed out");
      if (ctx->Deadline()) {
        cv_.wait_until(lock, *ctx->Deadline());
      } else {
        cv_.wait(lock);
      }
    }
    slot = std::move(queue_.front());
    queue_.pop_front();
    slot.close_at = Clock::time_point::max();
  }
  auto now = opts_.clock->Now();
  if (slot.channel && now - slot.queued > opts_.idle_timeout) slot.channel.reset();
  if (!slot.channel) {
    absl::StatusOr<Channel> ch = factory_();
    if (!ch.ok()) {
      std::lock_guard lock(mu_);
      queue_.push_back(Slot{});
      cv_.notify_one();
      return ch.status();
    }
    slot.channel = *std::move(ch);
    slot.created = now;
  }
  PooledConn conn;
  conn.pool_ = this;
  conn.channel_ = std::move(slot.channel);
  conn.created_ = slot.created;
  return conn;
}

namespace {

// A channel whose last call could not connect. Left in the pool it would go on trying in the
// background, every 100 ms (its connect parameters ask for no back-off), until its next call.
bool CannotConnect(const Channel& channel) {
  if (!channel) return false;
  grpc_connectivity_state state = channel->GetState(false);
  return state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_CONNECTING;
}

}  // namespace

void Pool::GiveBack(Channel channel, Clock::time_point created) {
  auto now = opts_.clock->Now();
  Slot slot;
  // A slot whose connection is past its lifetime, or cannot connect, goes back empty; Get fills
  // it anew when it comes round.
  if (now - created <= opts_.max_lifetime && !CannotConnect(channel)) {
    slot = {std::move(channel), created, now};
    if (opts_.connection_idle > Clock::duration::zero()) {
      slot.close_at = now + opts_.connection_idle;
    }
  }
  std::lock_guard lock(mu_);
  bool timed = slot.close_at != Clock::time_point::max();
  queue_.push_back(std::move(slot));
  cv_.notify_one();
  if (timed) {
    if (!closer_alive_) {
      if (closer_.joinable()) closer_.join();  // it ended with nothing left to close
      // Without a thread the channel waits for its next use instead of closing when idle.
      absl::StatusOr<std::thread> t = sys::StartThread("brantix-poolidle", [this] { CloseIdle(); });
      if (t.ok()) {
        closer_ = *std::move(t);
        closer_alive_ = true;
      }
    }
    closer_cv_.notify_one();
  }
}

void Pool::CloseIdle() {
  std::vector<Channel> closing;  // released outside the lock
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto now = opts_.clock->Now();
    auto next = Clock::time_point::max();
    for (Slot& slot : queue_) {
      if (slot.close_at == Clock::time_point::max()) continue;
      if (slot.close_at <= now) {
        closing.push_back(std::move(slot.channel));  // leaves the slot empty
        slot.close_at = Clock::time_point::max();
      } else {
        next = std::min(next, slot.close_at);
      }
    }
    if (!closing.empty()) {
      lock.unlock();
      closing.clear();
      lock.lock();
      continue;
    }
    if (next == Clock::time_point::max()) break;  // nothing to close: the next give-back starts one
    opts_.clock->WaitUntil(lock, closer_cv_, next);
  }
  closer_alive_ = false;
}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  closer_cv_.notify_all();
  if (closer_.joinable()) closer_.join();
}

int Pool::Queued() {
  std::lock_guard lock(mu_);
  return static_cast<int>(queue_.size());
}

int Pool::Filled() {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& s : queue_) n += s.channel != nullptr;
  return n;
}

Factory NewFactory(const std::string& address, Dial dial) {
  if (!dial) {
    dial = [address](const grpc::ChannelArguments& args) {
      return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    };
  }
  return [address, dial = std::move(dial)]() -> absl::StatusOr<Channel> {
    grpc::ChannelArguments args;
    // Every connection attempt gets at least 5 s; no back-off is added between attempts (grpc
    // raises zero to its smallest step).
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 5000);
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 0);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 0);
    // A pooled connection is a connection of its own, not a share of one per target.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    Channel ch = dial(args);
    if (!ch) return absl::InvalidArgumentError("grpc: cannot create a channel for " + address);
    return ch;
  };
}

}  // namespace brantix::grpc_pool
