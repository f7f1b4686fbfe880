#include "app/app.h"

#include <tuple>

#include "pkg/grpcx/grpcx.h"

namespace brantix::app {

App::App(ctx::Context context, const config::Config& cfg, config::HostPaths paths)
    : ctx_(std::move(context)), cancel_(ctx_.Cancel), cfg_(cfg), paths_(std::move(paths)) {
  std::tie(calls_, cancel_calls_) = ctx::WithCancel(ctx::Background());
}

std::function<void()> App::Start() {
  handlers_ = std::make_unique<control::Handlers>(paths_, [] {
    const config::Config& cfg = config::New();
    return cfg.ScriptDownload ? cfg.ScriptDownload->Url : std::string();
  });
  grpcx::StopFunc grpcClean = grpcx::Init(cfg_, *handlers_, calls_);

  reporter_ = reporter::NewReporter(ctx_, paths_);
  reporter_->StartCollector(std::chrono::seconds(cfg_.Reporter->Interval), wg_);

  return [this, grpcClean] {
    cancel_();
    grpcClean();
    wg_.Wait();
  };
}

std::unique_ptr<App> NewApp() {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  ctx::Context context = ctx::NewContext(c, cancel);
  const config::Config& cfg = config::New();
  return std::make_unique<App>(std::move(context), cfg, config::HostPaths{});
}

}  // namespace brantix::app
