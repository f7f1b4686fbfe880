#include "config/names.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"

namespace brantix::config {
namespace {

// Edits (insertions, deletions, replacements) between two names, regardless of case.
size_t Distance(SV a, SV b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      bool same = absl::ascii_tolower(static_cast<unsigned char>(a[i - 1])) ==
                  absl::ascii_tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

const std::vector<Table>& Schema() {
  static const auto* schema = new std::vector<Table>{
      {"Log", {"file", "level"}},
      {"Reporter",
       {"addr", "interval", "tls_ca", "tls_cert", "tls_key", "tls_server_name", "ip", "on_change",
        "keep_stale_passes", "reserved_mem_mib"}},
      {"Grpc",
       {"host", "port", "tls_cert", "tls_key", "client_ca", "client_names", "max_calls",
        "max_queued", "max_power_calls", "max_power_queued", "replay_seconds", "finish_abandoned"}},
      {"ScriptDownload", {"url", "tls_ca", "tls_cert", "tls_key", "allowed_signers", "signatures"}},
      {"Metrics", {"addr", "per_domain", "max_domains"}},
      {"Agent", {"state_dir"}},
      {"Health", {"checks", "check_seconds", "min_free_pool_percent", "check_libvirt"}},
      {"Audit", {"file", "on_failure"}},
  };
  return *schema;
}

int Find(SV key, const std::vector<SV>& names, bool* exact) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return *exact = true, static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (absl::EqualsIgnoreCase(names[i], key)) return *exact = false, static_cast<int>(i);
  }
  return -1;
}

SV Closest(SV name, const std::vector<SV>& names) {
  SV best;
  size_t best_distance = 3;  // at most two edits, and fewer than the name is long
  for (SV n : names) {
    size_t d = Distance(name, n);
    if (d < best_distance && d < name.size()) {
      best = n;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace brantix::config
