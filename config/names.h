#pragma once

// The tables and keys the configuration knows, and how a name is matched to them: for the
// decoding and the warnings about names no part of the agent reads. Internal to config/.

#include <string_view>
#include <vector>

#include "absl/strings/string_view.h"

namespace brantix::config {

// toml++ speaks std::string_view, abseil its own string_view.
using SV = absl::string_view;
inline SV View(std::string_view s) { return SV(s.data(), s.size()); }

struct Table {
  SV name;
  std::vector<SV> keys;
};
// The tables and keys the agent knows, by their names as written in the documentation (from
// Keys()).
const std::vector<Table>& Schema();

// The entry of `names` that `key` names: -1 if none; `exact` tells whether the letter case
// matched too.
int Find(SV key, const std::vector<SV>& names, bool* exact);

// The known name closest to a misspelt one, if it is close enough to be what was meant.
SV Closest(SV name, const std::vector<SV>& names);

}  // namespace brantix::config
