#include "config/names.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "config/keys.h"

namespace brantix::config {
namespace {

// Edits (insertions, deletions, replacements) between two names, regardless of case.
size_t Distance(SV a, SV b) {
  // One row of the edit-distance table is enough: after step i, row[j] is the distance from the
  // first i letters of `a` to the first j of `b`.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value at j - 1, which row[j - 1] no longer holds once it is
    // overwritten.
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
  static const auto* schema = [] {
    auto* tables = new std::vector<Table>();
    for (const Key& k : Keys()) {
      auto t = std::find_if(tables->begin(), tables->end(),
                            [&](const Table& table) { return table.name == View(k.table); });
      if (t == tables->end()) t = tables->insert(t, {View(k.table), {}});
      t->keys.push_back(View(k.name));
    }
    return tables;
  }();
  return *schema;
}

int Find(SV key, const std::vector<SV>& names, bool* exact) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return *exact = true, static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (absl::EqualsIgnoreCase(names[i], key)) return *exact = false, static_cast<int>(i);
  }
  // `exact` is left untouched here.
  return -1;
}

SV Closest(SV name, const std::vector<SV>& names) {
  SV best;
  size_t best_distance = 3;  // at most two edits, and fewer than the name is long
  for (SV n : names) {
    size_t d = Distance(name, n);
    // The strict comparison leaves a tie to the earlier name. For "ab" against "ip" the distance 2
    // is not below the length 2, so nothing is suggested.
    if (d < best_distance && d < name.size()) {
      best = n;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace brantix::config
