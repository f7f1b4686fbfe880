#pragma once

#include <functional>
#include <memory>

#include "center/control/control.h"
#include "center/reporter/reporter.h"
#include "config/config.h"
#include "config/paths.h"
#include "pkg/ctx/context.h"
#include "pkg/ctx/waitgroup.h"

namespace brantix::app {

// The application: the process context, the configuration and the background parts it starts.
class App {
 public:
  App(ctx::Context context, const config::Config& cfg, config::HostPaths paths);

  // Starts the control server and the collector loop and returns at once with the cleanup
  // action: cancel the process context, stop the control server gracefully, wait for the loop.
  std::function<void()> Start();

  // Cancels the control calls still in progress (a second stop signal): their programs are
  // killed and the callers get CANCELLED, so that the graceful stop ends soon.
  void CancelCalls() { cancel_calls_(); }

 private:
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
  ctx::CtxPtr calls_;
  ctx::CancelFunc cancel_calls_;
  const config::Config& cfg_;
  ctx::WaitGroup wg_;
  const config::HostPaths paths_;
  std::unique_ptr<control::Handlers> handlers_;
  std::unique_ptr<reporter::Reporter> reporter_;
};

// Builds the App: a cancellable process context and the configuration, loaded here on first use.
std::unique_ptr<App> NewApp();

}  // namespace brantix::app
