// The App's answer to Status: what the agent says of itself and of the host.
#include "absl/strings/str_cat.h"
#include "app/app.h"
#include "pkg/logx/logger.h"
#include "version.h"

namespace brantix::app {

namespace {

const char* HealthName(obs::Health h) {
  switch (h) {
    case obs::Health::kServing:
      return "SERVING";
    case obs::Health::kNotServing:
      return "NOT_SERVING";
    case obs::Health::kStarting:
      return "STARTING";
    case obs::Health::kStopped:
      return "STOPPED";
  }
  return "UNKNOWN";
}

std::string Utc(std::chrono::system_clock::time_point t) {
  return logx::FormatTime(std::chrono::system_clock::to_time_t(t));
}

int64_t UnixOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void App::FillHost(brantix::v1::Host* host) {
  std::shared_ptr<const reporter::PlacementFacts> facts = collector_->reporter().Facts();
  if (facts->pool.ok()) {
    host->mutable_pool()->set_path(facts->pool_path);
    host->mutable_pool()->set_free_bytes(facts->pool->free_bytes);
    host->mutable_pool()->set_total_bytes(facts->pool->total_bytes);
  }
  if (checks_) {
    if (std::optional<HealthChecks::LibvirtAnswer> l = checks_->libvirt()) {
      host->mutable_libvirt()->set_answered(l->answered);
      host->mutable_libvirt()->set_seconds(l->seconds);
      host->mutable_libvirt()->set_error(l->error);
    }
  }
  for (const reporter::HugePages& p : facts->huge_pages) {
    brantix::v1::HugePages* h = host->add_huge_pages();
    h->set_node(p.node);
    h->set_size_kib(p.size_kib);
    h->set_total(p.total);
    h->set_free(p.free);
  }
  host->set_cpu_model(facts->cpu_model);
  for (const std::string& f : facts->cpu_flags) host->add_cpu_flags(f);
}

void App::FillStatus(const brantix::v1::StatusRequest& request, brantix::v1::StatusResponse* out) {
  out->set_version(Version);
  out->set_commit(Commit);
  out->set_started_unix(UnixOf(started_at_));
  out->set_pid(static_cast<int32_t>(getpid()));
  config::Config running;
  {
    std::lock_guard lock(mu_);
    running = running_;
    for (const std::string& f : running_files_) out->add_config_files(f);
    *out->mutable_last_reload() = last_reload_;
    if (last_report_) {
      brantix::v1::LastReport* r = out->mutable_last_report();
      r->set_delivered_unix(UnixOf(last_report_at_));
      for (const auto& [state, n] : last_report_states_)
        (*r->mutable_domains_by_state())[state] = n;
      r->set_bytes(static_cast<int64_t>(last_report_->size()));
      if (request.last_report()) r->set_report(*last_report_);
    }
  }
  const obs::Health control = control_->health();
  const reporter::Collector::Standing standing = collector_->Now();
  const obs::Health collector = standing.health;
  out->set_health(control == obs::Health::kServing && collector == obs::Health::kServing
                      ? "SERVING"
                      : "NOT_SERVING");
  auto* c = out->add_components();
  c->set_name("control server");
  c->set_health(HealthName(control));
  if (control != obs::Health::kServing) c->set_reason("the control port is not serving");
  c = out->add_components();
  c->set_name("collector");
  c->set_health(HealthName(collector));
  c->set_reason(standing.reason);
  c = out->add_components();
  c->set_name("placement");
  *out->mutable_drain() = drain_.Now();
  const std::string refusal = DrainState::RefusalOf(out->drain());
  c->set_health(refusal.empty() ? "SERVING" : "NOT_SERVING");
  c->set_reason(refusal);
  if (cfg_.Health && cfg_.Health->CheckLibvirt) {
    c = out->add_components();
    c->set_name("libvirt");
    std::lock_guard lock(libvirt_mu_);
    c->set_health(libvirt_unwell_.empty() ? "SERVING" : "NOT_SERVING");
    c->set_reason(libvirt_unwell_);
  }
  FillHost(out->mutable_host());

  if (const std::optional<reporter::PassOutcome>& last = standing.last) {
    brantix::v1::Pass* p = out->mutable_last_pass();
    p->set_trigger(last->trigger);
    p->set_finished_unix(UnixOf(last->finished));
    p->set_duration_seconds(std::chrono::duration<double>(last->duration).count());
    p->set_delivered(last->delivered);
    p->set_failed_step(last->failed_step);
    p->set_error(last->error);
    int reported = 0, left_out = 0;
    for (const auto& [state, n] : last->reported_by_state) reported += n;
    for (const auto& [why, n] : last->left_out) left_out += n;
    p->set_domains_reported(reported);
    p->set_domains_left_out(left_out);
    p->set_domains_stale(last->stale);
    p->set_failed_in_a_row(standing.failed_in_a_row);
  }
  out->mutable_calls()->set_running(control_->running());
  out->mutable_calls()->set_queued(control_->queued());
  out->mutable_calls()->set_power_running(control_->running(calls::Lane::kPower));
  out->mutable_calls()->set_power_queued(control_->queued(calls::Lane::kPower));
  out->mutable_calls()->set_waiting_for_vm(control_->waiting_for_vm());

  auto certificates = [out](const char* channel, const tlsx::Source* source) {
    if (source == nullptr) return;
    std::shared_ptr<const tlsx::Material> m = source->Current();
    if (!m) return;
    if (!m->cert.empty()) {
      auto* cert = out->add_certificates();
      cert->set_channel(channel);
      cert->set_which("cert");
      cert->set_subject(m->cert_info.subject);
      cert->set_not_after_unix(UnixOf(m->cert_info.not_after));
    }
    if (!m->ca.empty()) {
      auto* ca = out->add_certificates();
      ca->set_channel(channel);
      ca->set_which("ca");
      ca->set_subject(m->ca_info.subject);
      ca->set_not_after_unix(UnixOf(m->ca_info.not_after));
    }
  };
  certificates("control", server_tls_source_.get());
  std::shared_ptr<tlsx::Source> report_source;
  {
    std::lock_guard lock(mu_);
    report_source = client_tls_source_;
  }
  certificates("report", report_source.get());
  certificates("download", download()->tls.get());

  const grpcx::ServerLimits limits = control_->limits();
  const config::GrpcSection grpc = running.Grpc.value_or(config::GrpcSection{});
  const config::ReporterSection rep = running.Reporter.value_or(config::ReporterSection{});
  brantix::v1::Limits* l = out->mutable_limits();
  l->set_max_calls(limits.calls.max_running);
  l->set_max_queued(limits.calls.max_queued);
  l->set_max_power_calls(limits.power.max_running);
  l->set_max_power_queued(limits.power.max_queued);
  l->set_replay_seconds(grpc.ReplaySeconds);
  l->set_interval_seconds(
      std::chrono::duration_cast<std::chrono::seconds>(collector_->interval()).count());
  l->set_keep_stale_passes(static_cast<int32_t>(rep.KeepStalePasses));
  l->set_finish_abandoned(grpc.FinishAbandoned);
  l->set_on_change(rep.OnChange);
  out->set_log_level(std::string(logx::LevelName(logx::Log().level())));
  out->set_report_addr(rep.Addr);
  out->set_listen(grpcx::ListenAddress(listen_host_, control_->port()));
}

std::string App::Status() {
  std::string s = control_->health() == obs::Health::kServing ? "serving" : "not serving";
  std::optional<reporter::PassOutcome> last = collector_->Last();
  if (!last) return s + "; no pass yet";
  int domains = 0;
  for (const auto& [state, n] : last->reported_by_state) domains += n;
  if (last->delivered) {
    return absl::StrCat(s, "; last report ", Utc(last->finished), " delivered; ", domains,
                        " domains");
  }
  return absl::StrCat(s, "; last pass ", Utc(last->finished), " failed at ", last->failed_step);
}

}  // namespace brantix::app
