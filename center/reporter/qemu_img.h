#pragma once

#include <string>

#include "absl/status/statusor.h"

namespace brantix::reporter {

// Group 1 of the leftmost match of (?i)(\d+(\.\d+)?)\s*g in `line`, or "unknown".
std::string extractGSizeValue(const std::string& line);

// The disk size in whole GiB from the first line of qemu-img output that begins with "virtual
// size:": the byte count in parentheses when the line has one ("2 TiB (2199023255552 bytes)" is
// 2048), else the number in front of the G unit as written.
absl::StatusOr<std::string> ParseVirtualSize(const std::string& output, const std::string& path);

}  // namespace brantix::reporter
