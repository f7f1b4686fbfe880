#include "pkg/grpcx/health.h"

#include <optional>
#include <vector>

#include "pkg/grpcx/finished_stream.h"
#include "pkg/sys/handoff.h"

namespace brantix::grpcx {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// One Watch stream. Its state is guarded by the service's lock; what it decides under the lock
// (write, finish) is done after the lock is let go, and only by the one who decided it: a write
// in flight or a finish blocks every other step until it completes.
class HealthService::Watcher final : public grpc::ServerWriteReactor<HealthCheckResponse> {
 public:
  Watcher(HealthService& owner, std::string service)
      : owner_(owner), service_(std::move(service)) {}

  // What the stream does next, decided under the service's lock.
  struct Step {
    Watcher* watcher = nullptr;
    std::optional<grpc::Status> finish;  // else a write of resp_
  };
  // Called with owner_.mu_ held.
  std::optional<Step> Next() {
    if (finished_ || writing_) return std::nullopt;
    // Checked before the status so that a broken stream gets no further write. It still has to be
    // finished, because gRPC calls OnDone only after Finish.
    if (cancelled_) {
      finished_ = true;
      return Step{this, grpc::Status::CANCELLED};
    }
    Status now = owner_.Get(service_);
    // An empty sent_ makes the first status go out whatever it is, even SERVICE_UNKNOWN. Changes
    // during a write are merged: if SERVING is being written and the service goes to NOT_SERVING
    // and back, the next look finds SERVING equal to sent_ and writes nothing.
    if (!sent_ || *sent_ != now) {
      sent_ = now;
      resp_.set_status(now);
      writing_ = true;
      return Step{this, std::nullopt};
    }
    // Reached only when the latest status has already been written, so the peer hears it before
    // the stream closes with OK.
    if (owner_.shutdown_) {
      finished_ = true;
      return Step{this, grpc::Status::OK};
    }
    return std::nullopt;
  }

  // Does a step decided under the lock.
  static void Take(const std::optional<Step>& step) {
    // The watcher is still alive here without the lock: OnDone cannot come before Finish, and the
    // pending step keeps anyone else from deciding one.
    if (!step) return;
    sys::HandOff(step->watcher);
    if (step->finish) {
      step->watcher->Finish(*step->finish);
    } else {
      step->watcher->StartWrite(&step->watcher->resp_);
    }
  }

  void OnWriteDone(bool ok) override {
    sys::TakeOver(this);
    std::optional<Step> step;
    {
      std::lock_guard lock(owner_.mu_);
      writing_ = false;
      if (!ok) cancelled_ = true;  // the stream is broken: nothing more can be written
      step = Next();
    }
    Take(step);
  }

  void OnCancel() override {
    sys::TakeOver(this);
    std::optional<Step> step;
    {
      std::lock_guard lock(owner_.mu_);
      cancelled_ = true;
      step = Next();
    }
    Take(step);
  }

  void OnDone() override {
    sys::TakeOver(this);
    {
      std::lock_guard lock(owner_.mu_);
      // Leaves the set under the lock before the delete, so SetServing and Shutdown never walk
      // over a freed watcher.
      owner_.watchers_.erase(this);
    }
    delete this;
  }

 private:
  HealthService& owner_;
  const std::string service_;
  // A member, because the message must stay valid and unchanged until OnWriteDone.
  HealthCheckResponse resp_;
  std::optional<Status> sent_;
  bool writing_ = false, cancelled_ = false, finished_ = false;
};

void HealthService::SetServing(const std::string& service, bool serving) {
  std::vector<std::optional<Watcher::Step>> steps;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    serving_[service] = serving;
    // Watchers of other services are asked too; those already up to date yield no step.
    for (Watcher* w : watchers_) steps.push_back(w->Next());
  }
  for (const auto& step : steps) Watcher::Take(step);
}

void HealthService::Shutdown() {
  std::vector<std::optional<Watcher::Step>> steps;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    for (auto& [name, serving] : serving_) serving = false;
    for (Watcher* w : watchers_) steps.push_back(w->Next());
  }
  for (const auto& step : steps) Watcher::Take(step);
}

HealthService::Status HealthService::Get(const std::string& service) {
  auto it = serving_.find(service);
  if (it == serving_.end()) return HealthCheckResponse::SERVICE_UNKNOWN;
  return it->second ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING;
}

grpc::ServerUnaryReactor* HealthService::Check(grpc::CallbackServerContext* context,
                                               const HealthCheckRequest* request,
                                               HealthCheckResponse* response) {
  grpc::Status result = grpc::Status::OK;
  if (!gate_.Admit(CallerOf(*context), "/grpc.health.v1.Health/Check")) {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(Refused());
    return reactor;
  }
  {
    std::lock_guard lock(mu_);
    Status status = Get(request->service());
    // Check fails for an unknown name, while Watch reports SERVICE_UNKNOWN and stays open, so a
    // later SetServing for that name reaches it.
    if (status == HealthCheckResponse::SERVICE_UNKNOWN) {
      result = {grpc::StatusCode::NOT_FOUND, "unknown service"};
    } else {
      response->set_status(status);
    }
  }
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(result);
  return reactor;
}

grpc::ServerWriteReactor<HealthCheckResponse>* HealthService::Watch(
    grpc::CallbackServerContext* context, const HealthCheckRequest* request) {
  if (!gate_.Admit(CallerOf(*context), "/grpc.health.v1.Health/Watch")) {
    return new FinishedStream<HealthCheckResponse>(Refused());
  }
  auto* w = new Watcher(*this, request->service());
  sys::HandOff(w);
  std::optional<Watcher::Step> step;
  {
    std::lock_guard lock(mu_);
    watchers_.insert(w);
    step = w->Next();  // the current status at once
  }
  Watcher::Take(step);
  return w;
}

int HealthService::watchers() {
  std::lock_guard lock(mu_);
  return static_cast<int>(watchers_.size());
}

}  // namespace brantix::grpcx
