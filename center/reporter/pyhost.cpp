/*
 * Finds out the host's own address, processor count and memory, from text files and from kernel
 * queries. getLocalIP and ReadMemory pull lines through LineReader and, once Next gives false,
 * must ask err() to tell the end of the file from a failure. LocalAddressTowards and
 * getPhysicalCPUCores ask the resolver, the socket layer and the scheduler instead. No result is
 * kept between calls, so a caller gets the state of that moment.
 */
#include "center/reporter/pyhost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "pkg/sys/address.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/fs.h"

namespace brantix::reporter {
namespace {

// The first length refused: a line of 65,535 bytes passes, one of 65,536 does not. A "\r" before
// the end counts towards it.
constexpr size_t kMaxLine = size_t{64} * 1024;

// Reads a file line by line, as the SSH configuration is read: "\n" ends a line, a "\r" before
// it is dropped, a last line without an end counts.
class LineReader {
 public:
  LineReader(sys::Fd fd, std::string path, size_t max_total = SIZE_MAX)
      : fd_(std::move(fd)), path_(std::move(path)), max_total_(max_total) {}

  // Next line; false at the end or on an error (then err() says which).
  bool Next(std::string* line) {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos && nl - pos_ < kMaxLine) {
        TakeLine(nl, 1, line);
        return true;
      }
      // The second test stops a file without line ends from being buffered whole. The first
      // catches a "\n" that came in the same chunk that took the line past the limit, say with
      // 60,000 bytes held and the "\n" at 67,000.
      if (nl != std::string::npos || buf_.size() - pos_ >= kMaxLine) {
        err_ = absl::OutOfRangeError(absl::StrCat("a line longer than ", kMaxLine, " bytes"));
        return false;
      }
      if (eof_) {
        // After a final "\n" nothing is left, so no empty extra line is made up.
        if (pos_ >= buf_.size()) return false;
        TakeLine(buf_.size(), 0, line);
        return true;
      }
      // Dropping the lines already handed out keeps the buffer below kMaxLine plus one chunk.
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      char chunk[8192];
      ssize_t n = read(fd_.get(), chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        err_ = sys::PathError("read", path_, errno);
        return false;
      }
      // The loop still goes round once more, to hand out a last line that has no "\n".
      if (n == 0) eof_ = true;
      total_ += static_cast<size_t>(n);
      // The cap counts bytes read, not lines handed out; a file of exactly the cap passes.
      if (total_ > max_total_) {
        err_ = sys::TooLarge(path_, max_total_);
        return false;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  const absl::Status& err() const { return err_; }

 private:
  void TakeLine(size_t end, size_t skip, std::string* line) {
    size_t len = end - pos_;
    if (len > 0 && buf_[pos_ + len - 1] == '\r') --len;
    line->assign(buf_, pos_, len);
    pos_ = end + skip;
  }

  sys::Fd fd_;
  std::string path_;
  const size_t max_total_;
  size_t total_ = 0;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  absl::Status err_;
};

}  // namespace

// Uses the first address the resolver gives and tries no other. On connect the kernel gives the
// socket a source address, which getsockname reads back; its port is not part of the result.
absl::StatusOr<std::string> LocalAddressTowards(const std::string& target) {
  absl::StatusOr<sys::HostPort> hp = sys::SplitHostPort(target);
  if (!hp.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("address ", target, ": ", hp.status().message()));
  }
  const std::string& host = hp->host;
  const std::string port = std::to_string(hp->port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return absl::UnavailableError(absl::StrCat("resolve ", host, ": ", gai_strerror(rc)));
  }
  absl::Cleanup free_found = [found] { freeaddrinfo(found); };
  sys::Fd fd(socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return sys::PathError("socket", target, errno);
  // Connecting a datagram socket only picks the route: no packet leaves the host.
  if (connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
    return sys::PathError("connect", target, errno);
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return sys::PathError("getsockname", target, errno);
  }
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr =
      local.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
  if (inet_ntop(local.ss_family, addr, text, sizeof text) == nullptr) {
    return sys::PathError("inet_ntop", target, errno);
  }
  return std::string(text);
}

absl::StatusOr<std::string> getLocalIP(const std::string& sshd_config) {
  absl::StatusOr<sys::Fd> fd = sys::OpenRegular(sshd_config);
  if (!fd.ok()) return fd.status();
  LineReader reader(*std::move(fd), sshd_config, kMaxSshdConfigSize);
  std::string line;
  while (reader.Next(&line)) {
    absl::string_view trimmed = absl::StripAsciiWhitespace(line);
    if (!absl::StartsWith(trimmed, "ListenAddress")) continue;
    std::vector<absl::string_view> words =
        absl::StrSplit(trimmed, absl::ByAnyChar(" \t\n\v\f\r"), absl::SkipEmpty());
    if (words.size() >= 2) return std::string(words[1]);
  }
  // Without this check, a file whose reading broke off would pass for one that lacks the keyword.
  if (!reader.err().ok()) return reader.err();
  return absl::NotFoundError("ListenAddress not found");
}

// Counts the affinity mask, so a process pinned to 4 of 64 processors gets 4. When the mask cannot
// be had, the online processors are counted instead.
int32_t getPhysicalCPUCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
  }
  return static_cast<int32_t>(CPU_COUNT(&set));
}

absl::StatusOr<HostMemory> ReadMemory(const std::string& meminfo) {
  sys::Fd fd(open(meminfo.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sys::PathError("open", meminfo, errno);
  LineReader reader(std::move(fd), meminfo);
  std::map<std::string, uint64_t, std::less<>> kib;
  std::string line;
  while (reader.Next(&line)) {
    std::vector<absl::string_view> parts = absl::StrSplit(line, ':');
    if (parts.size() != 2) continue;
    absl::string_view value = absl::StripAsciiWhitespace(parts[1]);
    absl::ConsumeSuffix(&value, "kB");
    uint64_t n = 0;
    // A figure without a unit is kept as well, and a repeated key takes its last value.
    if (absl::SimpleAtoi(absl::StripAsciiWhitespace(value), &n)) kib[std::string(parts[0])] = n;
  }
  if (!reader.err().ok()) return reader.err();
  auto total = kib.find("MemTotal");
  if (total == kib.end()) return absl::NotFoundError(meminfo + ": no MemTotal");
  HostMemory mem;
  mem.total = total->second * 1024;
  if (auto avail = kib.find("MemAvailable"); avail != kib.end()) {
    mem.available = avail->second * 1024;
  } else {
    // Kernels before 3.14: free memory plus what the page cache and reclaimable slab could give.
    auto get = [&](const char* key) {
      auto it = kib.find(key);
      return it == kib.end() ? uint64_t{0} : it->second;
    };
    // A field the file lacks counts as 0 rather than failing the read.
    mem.available = (get("MemFree") + get("Buffers") + get("Cached") + get("SReclaimable")) * 1024;
  }
  return mem;
}

}  // namespace brantix::reporter
