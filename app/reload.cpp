#include "app/reload.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "app/app.h"
#include "app/sizing.h"
#include "app/tls_config.h"
#include "center/control/signatures.h"
#include "config/keys.h"
#include "pkg/logx/logger.h"
#include "pkg/logx/rotate.h"
#include "pkg/sys/limits.h"
#include "pkg/sys/utf8.h"

namespace brantix::app {
namespace {

// A configuration as (key, value, taken only at the start) rows; an absent section reads as
// its defaults.
struct Row {
  std::string table, key, value;
  bool at_start;
};

std::vector<Row> Rows(const config::Config& cfg) {
  std::vector<Row> rows;
  rows.reserve(config::Keys().size());
  for (const config::Key& k : config::Keys()) {
    rows.push_back({std::string(k.table), std::string(k.name), k.text(cfg), k.at_start});
  }
  return rows;
}

}  // namespace

absl::StatusOr<config::Loaded> LoadChecked(const std::string& path,
                                           std::vector<std::string>* warnings) {
  absl::StatusOr<config::Loaded> loaded = config::Load(path);
  if (!loaded.ok()) return loaded.status();
  if (warnings) *warnings = loaded->warnings;
  const config::Config& cfg = loaded->config;
  for (absl::Status s : {config::Validate(cfg, loaded->origins), CheckTls(cfg, loaded->origins)}) {
    if (!s.ok()) return s;
  }
  const config::LogSection log = cfg.Log.value_or(config::LogSection{});
  if (!log.File.empty() && log.File != "stdout") {
    if (absl::Status s = logx::CheckLogPath(log.File); !s.ok()) {
      return absl::Status(s.code(),
                          absl::StrCat(loaded->origins.Of("Log", "file"), ": ", s.message()));
    }
  }
  if (const std::string& signers = cfg.ScriptDownload->AllowedSigners; !signers.empty()) {
    if (absl::Status s = control::Signatures::CheckFile(signers); !s.ok()) {
      return absl::Status(s.code(),
                          absl::StrCat(loaded->origins.Of("ScriptDownload", "allowed_signers"),
                                       ": [ScriptDownload] allowed_signers: ", s.message()));
    }
  }
  if (cfg.Audit && !cfg.Audit->File.empty()) {
    if (absl::Status s = logx::CheckLogPath(cfg.Audit->File); !s.ok()) {
      return absl::Status(s.code(),
                          absl::StrCat(loaded->origins.Of("Audit", "file"), ": ", s.message()));
    }
  }
  // Values that are taken but are likely slips: said, not refused.
  if (!log.Level.empty() && logx::LevelName(logx::getLevel(log.Level)) != log.Level) {
    loaded->warnings.push_back(absl::StrCat(
        loaded->origins.Of("Log", "level"), ": [Log] level \"", sys::Clip(log.Level),
        "\" is not debug, info, warn, error or panic (lower case): the agent logs at info"));
  }
  if (const std::string& url = cfg.ScriptDownload->Url; !url.ends_with("/")) {
    loaded->warnings.push_back(absl::StrCat(
        loaded->origins.Of("ScriptDownload", "url"), ": [ScriptDownload] url \"", sys::Clip(url),
        "\" does not end with \"/\": the script name is put right after it (\"", sys::Clip(url),
        "create.sh\"); write \"", sys::Clip(url), "/\" for a folder"));
  }
  return loaded;
}

std::vector<Change> Differences(const config::Config& running, const config::Config& next) {
  std::vector<Row> a = Rows(running), b = Rows(next);
  std::vector<Change> out;
  for (size_t i = 0; i < a.size(); ++i) {
    // Row i is the same key in both tables, so comparing the value texts is enough.
    if (a[i].value == b[i].value) continue;
    out.push_back(
        {absl::StrCat("[", a[i].table, "] ", a[i].key), a[i].value, b[i].value, a[i].at_start});
  }
  return out;
}

std::vector<std::string> ComparedKeys() {
  std::vector<std::string> keys;
  for (const Row& r : Rows(config::Config{})) {
    keys.push_back(absl::StrCat("[", r.table, "] ", r.key));
  }
  return keys;
}

std::string AtNextStart(const Change& change, const config::Origins& origins) {
  // "[Grpc] port" -> table "Grpc", key "port"
  std::string table = change.key.substr(1, change.key.find(']') - 1);
  // Relies on the key format that Differences builds. In "[Grpc] port" the bracket closes at index
  // 5, so the table is the 4 characters from index 1 and the key starts at index 7.
  std::string key = change.key.substr(change.key.find("] ") + 2);
  return absl::StrCat(change.key, ": changed in ", origins.Of(table, key),
                      "; takes effect at the next start");
}

bool App::Reload(const std::string& path) {
  std::lock_guard serial(reload_mu_);
  if (audit_) audit_->Reopen();  // moved away by a rotation tool: continued in a new file
  const auto now = sys::WallNow();
  std::vector<std::string> warnings;
  absl::StatusOr<config::Loaded> next = LoadChecked(path, &warnings);
  for (const std::string& w : warnings) {
    logx::Log().Warn("configuration warning", {logx::String("warning", w)});
  }
  auto refuse = [&](const std::string& error) {
    logx::Log().Refused("configuration reload refused; the running configuration stays",
                        {logx::String("config", path), logx::String("error", error)});
    brantix::v1::Event e;
    e.set_kind("reload");
    e.set_code("refused");
    e.set_detail(error);
    events_.Publish(std::move(e));
    reload_ok_ = false;
    std::lock_guard lock(mu_);
    last_reload_.Clear();
    last_reload_.set_at_unix(std::chrono::system_clock::to_time_t(now));
    last_reload_.set_ok(false);
    last_reload_.set_error(error);
    return false;
  };
  if (!next.ok()) return refuse(std::string(next.status().message()));
  config::Config before;
  {
    std::lock_guard lock(mu_);
    before = running_;
  }
  // What a running agent takes is compared with what it took last; what waits for a start with
  // what it started with (so a key changed back is no change, and a pending one is told again).
  // Names are checked only against certificates the server asks for: without a client CA in
  // force (it changes at a start), new names would lock every caller out until then.
  const bool verifies_callers = cfg_.Grpc && !cfg_.Grpc->ClientCa.empty();
  auto waits = [&](const Change& c) {
    return c.at_next_start || (c.key == "[Grpc] client_names" && !verifies_callers);
  };
  std::vector<Change> changes;
  for (Change& c : Differences(before, next->config)) {
    if (!waits(c)) changes.push_back(std::move(c));
  }
  for (Change& c : Differences(cfg_, next->config)) {
    if (waits(c))
      changes.push_back({std::move(c.key), std::move(c.before), std::move(c.after), true});
  }
  std::string error;
  if (!Apply(*next, changes, &error)) return refuse(error);

  std::vector<std::string> changed, restart;
  for (const Change& c : changes) {
    if (c.at_next_start) {
      std::string warning = AtNextStart(c, next->origins);
      logx::Log().Warn(warning);
      restart.push_back(std::move(warning));
    } else {
      changed.push_back(c.key + ": " + c.before + " → " + c.after);
    }
  }
  logx::Log().Info("configuration reloaded",
                   {logx::Strings("config", next->files), logx::Strings("changed", changed)});
  {
    brantix::v1::Event e;
    e.set_kind("reload");
    e.set_code("taken");
    e.set_detail(changed.empty() ? "nothing changed" : absl::StrJoin(changed, "; "));
    events_.Publish(std::move(e));
  }
  reload_ok_ = true;
  reload_ok_at_ = std::chrono::duration<double>(now.time_since_epoch()).count();
  std::lock_guard lock(mu_);
  running_ = next->config;
  running_files_ = next->files;
  last_reload_.Clear();
  last_reload_.set_at_unix(std::chrono::system_clock::to_time_t(now));
  last_reload_.set_ok(true);
  for (std::string& c : changed) last_reload_.add_changed(std::move(c));
  for (std::string& r : restart) last_reload_.add_waiting_for_restart(std::move(r));
  return true;
}

bool App::Apply(const config::Loaded& loaded, const std::vector<Change>& changes,
                std::string* error) {
  const config::Config& next = loaded.config;
  auto changed = [&](std::string_view key) {
    return std::any_of(changes.begin(), changes.end(),
                       [&](const Change& c) { return c.key == key; });
  };
  auto any_changed = [&](std::string_view prefix, std::initializer_list<std::string_view> keys) {
    return std::any_of(keys.begin(), keys.end(), [&](std::string_view k) {
      return changed(std::string(prefix) + " " + std::string(k));
    });
  };
  const config::ReporterSection rep = next.Reporter.value_or(config::ReporterSection{});
  const config::GrpcSection grpc = next.Grpc.value_or(config::GrpcSection{});
  const config::ScriptDownloadSection dl =
      next.ScriptDownload.value_or(config::ScriptDownloadSection{});

  // First what can fail: the TLS files of the channels whose files changed (they passed the
  // check a moment ago, but files move).
  std::shared_ptr<tlsx::Source> report_source = client_tls_source_;
  std::shared_ptr<tlsx::ClientTls> report_tls = client_tls_;
  const bool report_tls_changed =
      any_changed("[Reporter]", {"tls_ca", "tls_cert", "tls_key", "tls_server_name"});
  if (report_tls_changed) {
    report_source = nullptr;
    report_tls = nullptr;
    if (auto files = ClientFiles(rep)) {
      absl::StatusOr<std::shared_ptr<tlsx::Source>> source = tlsx::Source::Open(*files);
      if (!source.ok()) return *error = std::string(source.status().message()), false;
      report_source = *source;
      report_tls = std::make_shared<tlsx::ClientTls>(report_source, rep.TlsServerName);
    }
  }
  std::shared_ptr<tlsx::Source> download_source = download()->tls;
  const bool download_tls_changed =
      any_changed("[ScriptDownload]", {"tls_ca", "tls_cert", "tls_key"});
  if (download_tls_changed) {
    download_source = nullptr;
    if (auto files = DownloadFiles(dl)) {
      absl::StatusOr<std::shared_ptr<tlsx::Source>> source = tlsx::Source::Open(*files);
      if (!source.ok()) return *error = std::string(source.status().message()), false;
      download_source = *source;
    }
  }

  // Then each part at once.
  if (changed("[Log] level")) {
    logx::Log().SetLevel(logx::getLevel(next.Log.value_or(config::LogSection{}).Level));
  }
  {
    std::lock_guard lock(mu_);
    client_tls_source_ = report_source;
    client_tls_ = report_tls;
  }
  if (report_tls_changed) tls_watcher_->Replace("report", report_source);
  if (download_tls_changed) tls_watcher_->Replace("download", download_source);
  {
    auto d = std::make_shared<const Download>(Download{dl.Url, download_source});
    std::lock_guard lock(mu_);
    download_ = std::move(d);
  }
  per_domain_ = next.Metrics && next.Metrics->PerDomain;
  max_domains_ = next.Metrics ? next.Metrics->MaxDomains : config::MetricsSection{}.MaxDomains;
  collector_->reporter().Configure(ReporterSettings(next, client_tls_, endpoint_ != nullptr));
  if (changed("[Reporter] interval")) collector_->SetInterval(std::chrono::seconds(rep.Interval));
  if (changed("[Reporter] on_change")) {
    collector_->SetOnChange(rep.OnChange);
    // Changes are seen from now on: a watch when the start had none.
    if (rep.OnChange && !host_watch_ && !late_watch_) {
      late_watch_ = std::make_unique<reporter::HostWatch>(
          std::vector<std::string>{env_.reporter.domain_dir, env_.reporter.state_dir},
          [c = collector_.get()](const reporter::HostChanges& what) { c->Changed(what); },
          env_.loop);
      // It joins the stop's order, as the last one started.
      if (absl::Status s = lifecycle_.StartLate(late_watch_.get()); !s.ok()) {
        logx::Log().Warn("changes on the host wait for the periodic pass: no watch",
                         {logx::Error(s)});
      }
    }
  }
  if (any_changed("[Grpc]", {"max_calls", "max_queued", "max_power_calls", "max_power_queued"})) {
    grpcx::ServerLimits l = ControlLimits(sys::ReadLimits(), reserved_tasks_, CallBoundsOf(grpc));
    control_->SetCallLimits(l.calls, l.power);
  }
  control_->SetReplay(std::chrono::seconds(grpc.ReplaySeconds));
  control_->SetFinishAbandoned(grpc.FinishAbandoned);
  if (!changed("[Grpc] client_names") || (cfg_.Grpc && !cfg_.Grpc->ClientCa.empty())) {
    control_->SetClientNames(grpc.ClientNames);
  }
  return true;
}

}  // namespace brantix::app
