#pragma once

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "config/config.h"

namespace brantix::app {

// Reads the configuration at `path` (the main file and its drop-ins) and checks it as the start
// and -t do: the values, the TLS files, the log file's folder. `warnings` gets the warnings of
// the files read (unknown tables and keys), also when the check fails, so that a typo's
// suggestion comes before the error it caused.
absl::StatusOr<config::Loaded> LoadChecked(const std::string& path,
                                           std::vector<std::string>* warnings);

// One key whose value differs between two configurations.
struct Change {
  std::string key;  // "[Reporter] interval"
  std::string before, after;
  bool at_next_start;  // the running agent cannot take it: it applies at the next start
};
// What differs from `running` in `next`, in the order of the sections and keys.
std::vector<Change> Differences(const config::Config& running, const config::Config& next);

// Every key a reload compares, as "[Table] key", in the order of the sections and keys.
std::vector<std::string> ComparedKeys();

// The warning for a change the running agent cannot take: "[Grpc] port: changed in FILE; takes
// effect at the next start".
std::string AtNextStart(const Change& change, const config::Origins& origins);

}  // namespace brantix::app
