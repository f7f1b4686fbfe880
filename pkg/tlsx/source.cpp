/*
 * Holds the current TLS files of one channel as an immutable Material and swaps in a new set when
 * the files on disk change. Open loads the first set, so a Source handed to a caller has a
 * non-null current_. Reload loads again, keeps the old set on failure, and otherwise swaps the
 * pointer under mu_ before it calls on_change_. Readers take a snapshot through Current, which
 * stays whole while a reload replaces it. Mode, LogChannel and WarnExpiring describe a source for
 * the log.
 */
#include "pkg/tlsx/source.h"

#include "pkg/logx/logger.h"

namespace brantix::tlsx {
namespace {

using logx::Log;

constexpr auto kExpiryWarning = std::chrono::hours(24 * 14);

}  // namespace

absl::StatusOr<std::shared_ptr<Source>> Source::Open(Files files) {
  absl::StatusOr<Material> m = Load(files);
  if (!m.ok()) return m.status();
  std::shared_ptr<Source> source(new Source(std::move(files)));
  source->current_ = std::make_shared<const Material>(*std::move(m));
  return source;
}

bool Source::Reload() {
  // The files are read before mu_ is taken, so a slow disk does not hold up callers of Current.
  absl::StatusOr<Material> m = Load(files_);
  std::shared_ptr<const Material> taken;
  {
    std::lock_guard lock(mu_);
    if (!m.ok()) {
      std::string why(m.status().message());
      // The same message as last time means a fault already logged; a different one is logged
      // anew.
      if (why == last_rejected_) return false;
      last_rejected_ = why;
      Log().Warn("TLS files not taken; the previous ones stay in use", {logx::Error(m.status())});
      return false;
    }
    last_rejected_.clear();
    if (m->cert == current_->cert && m->key == current_->key && m->ca == current_->ca) return false;
    current_ = taken = std::make_shared<const Material>(*std::move(m));
  }
  Log().Info(
      "TLS files reloaded",
      {logx::String("section", files_.section), logx::String("subject", taken->cert_info.subject),
       logx::String("expires", taken->cert.empty() ? "" : Utc(taken->cert_info.not_after))});
  // mu_ is released by now, so the callback may call Current without locking the mutex twice.
  if (on_change_) on_change_(*taken);
  return true;
}

std::shared_ptr<const Material> Source::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::string_view Mode(const Source* source) {
  if (source == nullptr) return "plaintext";
  const Files& f = source->files();
  // A server is mutual when it asks callers for a CA-signed certificate; a client when it
  // presents one of its own.
  bool mutual = f.role == Files::Role::kServer ? !f.ca.empty() : !f.cert.empty();
  return mutual ? "mutual TLS" : "TLS";
}

void LogChannel(std::string_view channel, const Source* source) {
  std::string msg = std::string(channel) + " channel: " + std::string(Mode(source));
  if (source == nullptr) {
    Log().Info(msg);
    return;
  }
  std::shared_ptr<const Material> m = source->Current();
  const CertInfo& info = m->cert.empty() ? m->ca_info : m->cert_info;
  Log().Info(msg,
             {logx::String("subject", info.subject), logx::String("expires", Utc(info.not_after))});
}

void WarnExpiring(std::string_view channel, const Source& source, SystemClock::time_point now) {
  std::shared_ptr<const Material> m = source.Current();
  const Files& f = source.files();
  struct Item {
    const std::string& text;
    const CertInfo& info;
    const std::string& path;
  };
  for (const Item& item : {Item{m->cert, m->cert_info, f.cert}, Item{m->ca, m->ca_info, f.ca}}) {
    // The empty test comes first: an unused file has a default not_after, the epoch, which would
    // count as expired.
    if (item.text.empty() || item.info.not_after - now > kExpiryWarning) continue;
    auto days =
        std::chrono::duration_cast<std::chrono::hours>(item.info.not_after - now).count() / 24;
    Log().Warn(item.info.not_after <= now ? "certificate has expired" : "certificate expires soon",
               {logx::String("channel", channel), logx::String("file", item.path),
                logx::String("subject", item.info.subject),
                logx::String("expires", Utc(item.info.not_after)), logx::Int("days", days)});
  }
}

}  // namespace brantix::tlsx
