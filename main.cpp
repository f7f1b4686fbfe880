// brantix: the host agent. Parses -c, -t and -v, starts the control server and the collector,
// and stops them in order on SIGINT, SIGQUIT or SIGTERM.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/reload.h"
#include "app/tls_config.h"
#include "center/reporter/pyhost.h"
#include "config/config.h"
#include "pkg/grpcx/library_log.h"
#include "pkg/logx/async.h"
#include "pkg/logx/logger.h"
#include "pkg/logx/rotate.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/loop.h"
#include "pkg/sys/thread.h"
#include "pkg/sys/utf8.h"
#include "version.h"

namespace {

constexpr const char* kDefaultConfig = brantix::DefaultConfig;

struct Flags {
  std::string config = kDefaultConfig;
  bool version = false;
  bool test = false;
  std::vector<std::string> ignored;  // the arguments after the options
};

void PrintUsage(std::FILE* out, const char* prog) {
  std::fprintf(out,
               "Usage of %s:\n"
               "  -c string\n"
               "    \tconfig file (default \"%s\")\n"
               "  -t\tcheck the config file and exit\n"
               "  -v\tshow version and exit\n",
               prog, kDefaultConfig);
}

[[noreturn]] void FlagError(const char* prog, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  PrintUsage(stderr, prog);
  std::exit(2);
}

bool ParseBool(std::string_view v, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return *out = false, true;
  }
  return false;
}

// The usual option syntax: one or two dashes, "=value" or the next argument for -c, a bare or
// "=bool" switch for -v; parsing stops at the first non-option or after "--".
Flags ParseFlags(int argc, char** argv) {
  Flags flags;
  const char* prog = argc > 0 ? argv[0] : "brantix";
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--"
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      FlagError(prog, "bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "version") name = "v";
    if (name == "v" || name == "t") {
      bool& flag = name == "v" ? flags.version : flags.test;
      if (!has_value) {
        flag = true;
      } else if (!ParseBool(value, &flag)) {
        FlagError(prog, "invalid boolean value \"" + std::string(value) + "\" for -" +
                            std::string(name) + ": parse error");
      }
    } else if (name == "c") {
      if (!has_value) {
        if (i + 1 >= argc) FlagError(prog, "flag needs an argument: -c");
        value = argv[++i];
      }
      flags.config = std::string(value);
    } else if (name == "h" || name == "help") {
      PrintUsage(stderr, prog);
      std::exit(0);
    } else {
      FlagError(prog, "flag provided but not defined: -" + std::string(name));
    }
  }
  flags.ignored.assign(argv + i, argv + argc);
  return flags;
}

// Signals are flags the main thread reads; a byte in the pipe only wakes it. A full pipe (a storm
// of SIGHUPs) may cost a wake-up, never a signal: the flags are set before the byte is written,
// and the reader looks at them each time it wakes.
int signal_pipe[2] = {-1, -1};
std::atomic<int> stop_signals{0};  // stop signals not taken yet
std::atomic<bool> hangup{false};   // a SIGHUP since the last reload
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void Wake() {
  char b = 0;
  [[maybe_unused]] ssize_t n = write(signal_pipe[1], &b, 1);
}

void OnSignal(int sig) {
  int saved = errno;
  if (sig == SIGHUP) {
    hangup.store(true);
  } else {
    stop_signals.fetch_add(1);
  }
  Wake();
  errno = saved;
}

// Before anything else runs (see SubscribeAtLoad): a stop signal at any moment, start-up
// included, stops the agent in order; SIGHUP never ends it. SIGUSR1 and SIGUSR2 mean nothing to the
// agent and are ignored, so that a stray one cannot end it (programs it starts get them back at
// their defaults).
void SubscribeSignals() {
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("pipe");
    std::exit(2);
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  // A reader that went away makes writes fail (and the logger say so), not end the agent.
  for (int sig : {SIGPIPE, SIGUSR1, SIGUSR2}) signal(sig, SIG_IGN);
}

// The signals, read on the main thread's loop whenever the pipe wakes it. The first stop signal
// starts the stop on a thread of its own (the loop goes on serving what the stop waits for) and
// the loop ends with it; a second cuts the calls still running short. A SIGHUP reopens the log
// file (outside rotation tools move it away and send SIGHUP) and, until the stop, reads the
// configuration again on a thread of its own; SIGHUPs that come while a reload runs make one
// more reload, not a queue of them. A stop signal is taken before a pending SIGHUP.
class Signals {
 public:
  Signals(brantix::sys::Loop& loop, brantix::app::App& app, std::string config)
      : loop_(loop), app_(app), config_(std::move(config)) {}
  ~Signals() {
    if (stop_.joinable()) stop_.join();
    if (reload_.joinable()) reload_.join();
  }

  // Reads the pipe on the loop; what came before (during the start) is read at once.
  absl::Status Watch() {
    int flags = fcntl(signal_pipe[0], F_GETFL);
    fcntl(signal_pipe[0], F_SETFL, flags | O_NONBLOCK);
    absl::StatusOr<brantix::sys::Loop::Id> id =
        loop_.Watch(signal_pipe[0], EPOLLIN, [this](uint32_t) {
          char buf[4096];
          while (read(signal_pipe[0], buf, sizeof buf) > 0) {
          }
          Take();
        });
    if (!id.ok()) return id.status();
    loop_.Post([this] { Take(); });
    return absl::OkStatus();
  }

  // Stops as the first stop signal would.
  void StopNow() {
    if (!std::exchange(stopping_, true)) StartStop();
  }

 private:
  void Take() {
    int stops = stop_signals.exchange(0);
    if (stops > 0 && !stopping_) {
      stopping_ = true;
      --stops;
      StartStop();
    }
    if (stops > 0) app_.CancelCalls();
    if (hangup.exchange(false)) {
      brantix::logx::Log().Reopen();
      if (!stopping_) Reload();
    }
  }

  void StartStop() {
    auto stop = [this] {
      if (reload_.joinable()) reload_.join();  // a reload in progress ends first
      app_.Stop();
      loop_.Quit();
    };
    absl::StatusOr<std::thread> t = brantix::sys::StartThread("brantix-stop", stop);
    if (t.ok()) {
      stop_ = *std::move(t);
      return;
    }
    brantix::logx::Log().Error(
        "the stop runs on the loop: a second stop signal will not cut it short",
        {brantix::logx::Error(t.status())});
    stop();
  }

  void Reload() {
    if (reloading_) {
      again_ = true;
      return;
    }
    if (reload_.joinable()) reload_.join();  // done: it posted its end
    reloading_ = true;
    absl::StatusOr<std::thread> t = brantix::sys::StartThread("brantix-reload", [this] {
      app_.Reload(config_);
      loop_.Post([this] {
        reloading_ = false;
        if (std::exchange(again_, false) && !stopping_) Reload();
      });
    });
    if (t.ok()) {
      reload_ = *std::move(t);
      return;
    }
    reloading_ = false;
    app_.Reload(config_);
  }

  brantix::sys::Loop& loop_;
  brantix::app::App& app_;
  const std::string config_;
  // Read and written on the loop's thread only, but for reload_, which the stop joins once
  // stopping_ keeps the loop from starting another.
  bool stopping_ = false, reloading_ = false, again_ = false;
  std::thread stop_, reload_;
};

// Run by the dynamic loader before any library's initialisers (a preinit function of the
// executable): the window after exec in which a signal still has its default action is only the
// loader's own work of mapping and relocating the libraries.
void SubscribeAtLoad(int, char**, char**) { SubscribeSignals(); }
[[gnu::used,
  gnu::section(".preinit_array")]] void (*const subscribe_at_load)(int, char**,
                                                                   char**) = SubscribeAtLoad;

// Each running control call holds a few descriptors: allow as many as the hard limit does.
void RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// What stands in the way of every report, said on standard error (by -t and at the start): no
// route to the report service for ip = "auto", no ListenAddress for the default.
void ReportIpHints(const brantix::config::Config& cfg) {
  if (cfg.Reporter->Ip == brantix::config::kAutoIp) {
    // The route as it is now: without one, no pass can report.
    absl::StatusOr<std::string> ip = brantix::reporter::LocalAddressTowards(cfg.Reporter->Addr);
    if (!ip.ok()) {
      std::fprintf(stderr,
                   "report ip: auto: no route to %s: %s; no report is sent until there is "
                   "one, or set [Reporter] ip to an address\n",
                   brantix::sys::Printable(cfg.Reporter->Addr).c_str(),
                   brantix::sys::Printable(brantix::sys::Text(ip.status())).c_str());
    }
  }
  if (cfg.Reporter->Ip.empty()) {
    // The host as it is now: without the line, no pass can report.
    absl::StatusOr<std::string> ip =
        brantix::reporter::getLocalIP(brantix::reporter::Paths().sshd_config);
    if (!ip.ok()) {
      std::fprintf(stderr,
                   "report ip: %s: %s; no report is sent until it is there, or set "
                   "[Reporter] ip (an address, or \"auto\")\n",
                   brantix::reporter::Paths().sshd_config.c_str(),
                   std::string(ip.status().message()).c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Program output is kept in buffers of up to 16 MiB. With glibc's sliding threshold, once one
  // such buffer was freed the later ones came from per-thread arenas and stayed with the process
  // (262 MB kept after a few floods, measured); a fixed threshold maps them and gives them back.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // An arena per busy thread bought this I/O-bound agent nothing but idle memory: a third arena
  // made by chance at start-up added 0.8 MB of private dirty memory in some runs (measured).
  mallopt(M_ARENA_MAX, 2);
  Flags flags = ParseFlags(argc, argv);
  if (!flags.ignored.empty()) {
    // Options end at the first argument that is not one: say so, since "-t other.toml" would
    // check the default file.
    std::string list;
    for (const std::string& a : flags.ignored) list += " " + brantix::sys::Printable(a);
    std::fprintf(stderr,
                 "ignored argument(s):%s (options come first; another configuration file is "
                 "named with -c FILE)\n",
                 list.c_str());
  }
  if (flags.version) {
    std::printf("brantix is used for Orvane Virtual Machine Management.\n");
    std::printf("%s %s %s %s\n", "version: ", brantix::Version, "commit: ", brantix::Commit);
    return 0;
  }
  // The configuration is read and checked here, and again at each SIGHUP; everything else is
  // handed what it needs. Warnings about the files (a misspelt key and its suggestion) come
  // before the error they may explain.
  std::vector<std::string> warnings;
  absl::StatusOr<brantix::config::Loaded> loaded =
      brantix::app::LoadChecked(flags.config, &warnings);
  if (!loaded.ok()) {
    for (const std::string& w : warnings) {
      std::fprintf(stderr, "%s\n", brantix::sys::Printable(w).c_str());
    }
    std::string message(loaded.status().message());
    if (loaded.status().code() == absl::StatusCode::kNotFound &&
        message.rfind("open " + flags.config + ":", 0) == 0) {
      message += "\nthe configuration file is not there: create it, or name another with -c FILE";
    }
    std::fprintf(stderr, "%s\n", message.c_str());
    return 2;
  }
  const brantix::config::Config& cfg = loaded->config;
  const brantix::config::LogSection log = cfg.Log.value_or(brantix::config::LogSection{});
  if (flags.test) {
    using brantix::sys::Printable;
    // The control port's host must be one this machine can listen on (tried on a port the
    // system picks: the configured one may be taken by the agent that runs now).
    const std::string& grpc_host = cfg.Grpc->Host;
    if (absl::Status s = brantix::grpcx::CheckListen(brantix::app::ListenHost(*cfg.Grpc));
        !s.ok()) {
      std::fprintf(stderr, "%s: [Grpc] host \"%s\": this machine cannot listen there: %s\n",
                   Printable(loaded->origins.Of("Grpc", "host")).c_str(),
                   Printable(grpc_host).c_str(), std::string(s.message()).c_str());
      return 2;
    }
    for (const std::string& w : loaded->warnings)
      std::fprintf(stderr, "%s\n", Printable(w).c_str());
    // With a drop-in folder, which files made the configuration.
    if (loaded->files.size() > 1 ||
        access(brantix::config::DropInDir(flags.config).c_str(), F_OK) == 0) {
      for (const std::string& f : loaded->files) std::printf("read %s\n", Printable(f).c_str());
    }
    const brantix::reporter::Paths host;
    std::printf("report ip: %s\n",
                Printable(brantix::app::AddressSource(*cfg.Reporter, host)).c_str());
    ReportIpHints(cfg);
    std::printf("%s: configuration OK\n", Printable(flags.config).c_str());
    return 0;
  }
  brantix::logx::InstallLogger(brantix::logx::New({.file = log.File, .level = log.Level}));
  brantix::grpcx::RouteLibraryLogs();
  for (const std::string& w : loaded->warnings) {
    brantix::logx::Log().Warn("configuration warning", {brantix::logx::String("warning", w)});
  }
  RaiseDescriptorLimit();
  ReportIpHints(cfg);

  // The main thread runs the agent's loop: its signals, timers and descriptors.
  brantix::sys::Loop loop;
  if (absl::Status s = loop.Open(); !s.ok()) {
    std::fprintf(stderr, "%s\n", std::string(s.message()).c_str());
    return 2;
  }
  auto app = std::make_unique<brantix::app::App>(
      cfg, loaded->files,
      brantix::app::Environment{
          .control = {}, .reporter = {}, .clock = &brantix::sys::RealClock(), .loop = &loop});
  // The start runs beside the loop, which serves what it waits for (the host watch's first
  // arming, the port's first probe); the signals are read once it has ended.
  absl::Status started;
  {
    Signals signals(loop, *app, flags.config);
    auto start = [&] {
      started = app->Start();
      loop.Post([&] {
        if (!started.ok()) {
          loop.Quit();
        } else if (absl::Status s = signals.Watch(); !s.ok()) {
          brantix::logx::Log().Error("the stop signals cannot be read; stopping",
                                     {brantix::logx::Error(s)});
          signals.StopNow();
        }
      });
    };
    absl::StatusOr<std::thread> starter = brantix::sys::StartThread("brantix-start", start);
    if (!starter.ok()) {
      brantix::logx::Log().Error("the start runs before the loop",
                                 {brantix::logx::Error(starter.status())});
      start();
    }
    loop.Run();
    if (starter.ok()) starter->join();
  }
  if (!started.ok()) {
    brantix::logx::Flush(std::chrono::seconds(2));
    std::string text = brantix::app::StartHint(app->refused(), started, cfg, loaded->origins);
    if (text.empty()) text = std::string(started.message());
    std::fprintf(stderr, "%s\n", text.c_str());
    return 2;
  }
  app.reset();
  brantix::logx::PrintLine("process exit.");
  // What the log and standard output still hold goes out, unless their reader has stopped
  // reading: then the process ends without it.
  brantix::logx::Flush(std::chrono::seconds(2));
  return 0;
}
