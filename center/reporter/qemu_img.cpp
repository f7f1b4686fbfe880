// What qemu-img says about an image, as text: its virtual size.

#include "center/reporter/qemu_img.h"

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "re2/re2.h"

namespace brantix::reporter {
namespace {

const RE2& pattern() {
  static const RE2* re = new RE2(R"((?i)(\d+(\.\d+)?)\s*g)");
  return *re;
}
const RE2& bytesPattern() {
  static const RE2* re = new RE2(R"(\((\d+) bytes\))");
  return *re;
}
// Compiled before any task starts.
[[maybe_unused]] const RE2& kPatternAtStart = pattern();
[[maybe_unused]] const RE2& kBytesPatternAtStart = bytesPattern();

}  // namespace

std::string extractGSizeValue(const std::string& line) {
  std::string size;
  if (RE2::PartialMatch(line, pattern(), &size)) return size;
  return "unknown";
}

absl::StatusOr<std::string> ParseVirtualSize(const std::string& output, const std::string& path) {
  for (absl::string_view line : absl::StrSplit(output, '\n')) {
    if (!absl::StartsWith(line, "virtual size:")) continue;
    // Today's qemu-img states the exact size: "virtual size: 2 TiB (2199023255552 bytes)".
    // Whole gibibytes of that count hold for every unit; older output has only "10G".
    std::string bytes;
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), bytesPattern(), &bytes)) {
      uint64_t n = 0;
      if (absl::SimpleAtoi(bytes, &n)) return std::to_string(n >> 30);
    }
    std::string size = extractGSizeValue(std::string(line));
    if (size == "unknown") return absl::NotFoundError("unknown disk size");
    return size;
  }
  return absl::NotFoundError(absl::StrFormat("virtual size not found for disk %s", path));
}

}  // namespace brantix::reporter
