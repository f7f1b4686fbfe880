#include "center/reporter/disk_size.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "absl/strings/str_cat.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/thread.h"

namespace brantix::reporter {
namespace {

uint32_t Be32(std::string_view b, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t Be64(std::string_view b, size_t at) {
  return (uint64_t{Be32(b, at)} << 32) | Be32(b, at + 4);
}

absl::Status NotQcow2(std::string_view why) {
  return absl::FailedPreconditionError(
      absl::StrCat("not a qcow2 image qemu would open: ", std::string(why)));
}

// Reads up to `n` bytes from the start of `fd`.
absl::StatusOr<std::string> Head(int fd, size_t n, const std::string& path) {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, buf.data() + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return sys::PathError("read", path, errno);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  return buf;
}

}  // namespace

absl::StatusOr<uint64_t> Qcow2VirtualSize(std::string_view h, uint64_t file_size) {
  // The fields of a version 2 header, then those version 3 adds (all big-endian).
  constexpr size_t kV2Length = 72, kV3MinLength = 104;
  if (h.size() < 8 || Be32(h, 0) != 0x514649fbu) return NotQcow2("no qcow2 magic");
  uint32_t version = Be32(h, 4);
  if (version != 2 && version != 3) return NotQcow2(absl::StrCat("version ", version));
  if (h.size() < kV2Length) return NotQcow2("header cut short");
  uint32_t cluster_bits = Be32(h, 20);
  if (cluster_bits < 9 || cluster_bits > 21) {
    return NotQcow2(absl::StrCat("cluster bits ", cluster_bits));
  }
  uint64_t cluster_size = uint64_t{1} << cluster_bits;
  uint64_t size = Be64(h, 24);
  uint32_t crypt_method = Be32(h, 32);
  uint32_t l1_size = Be32(h, 36);
  uint64_t incompatible = 0;
  uint32_t header_length = kV2Length;
  if (version == 3) {
    if (h.size() < kV3MinLength) return NotQcow2("header cut short");
    incompatible = Be64(h, 72);
    uint32_t refcount_order = Be32(h, 96);
    header_length = Be32(h, 100);
    if (header_length < kV3MinLength) {
      return NotQcow2(absl::StrCat("header length ", header_length));
    }
    if (refcount_order > 6) return NotQcow2(absl::StrCat("refcount order ", refcount_order));
  }
  if (header_length > cluster_size) return NotQcow2("header longer than a cluster");
  // dirty, corrupt (refused only for writing), external data file, compression type, extended L2.
  constexpr uint64_t kKnownIncompatible = 0x1f;
  if (incompatible & ~kKnownIncompatible) {
    return NotQcow2(absl::StrCat("unknown incompatible features 0x",
                                 absl::Hex(incompatible & ~kKnownIncompatible)));
  }
  const bool compression_bit = incompatible & 0x8;
  uint8_t compression_type = 0;
  if (header_length > kV3MinLength) {
    if (h.size() <= kV3MinLength) return NotQcow2("header cut short");
    compression_type = static_cast<uint8_t>(h[kV3MinLength]);
  }
  if (compression_type > 1 || (compression_type != 0) != compression_bit) {
    return NotQcow2(absl::StrCat("compression type ", compression_type));
  }
  if (crypt_method > 2) return NotQcow2(absl::StrCat("encryption method ", crypt_method));
  // The active L1 table must cover the whole disk, and fit qemu's 32 MiB bound.
  constexpr uint64_t kMaxL1Entries = (32 << 20) / 8;
  if (l1_size > kMaxL1Entries) return NotQcow2("L1 table too large");
  uint32_t l2_entry_shift = (incompatible & 0x10) ? 4 : 3;  // extended L2 entries are 16 bytes
  uint32_t shift = cluster_bits + (cluster_bits - l2_entry_shift);
  uint64_t needed =
      shift >= 64 ? 1 : (size >> shift) + ((size & ((uint64_t{1} << shift) - 1)) != 0);
  if (needed > 0x7fffffff) return NotQcow2("image too big");
  if (l1_size < needed) return NotQcow2("L1 table too small for the size");
  // The tables begin on a cluster and lie within the file.
  auto table = [&](const char* name, uint64_t offset, uint64_t bytes) -> absl::Status {
    if (offset % cluster_size != 0) {
      return NotQcow2(absl::StrCat(name, " offset ", offset, " not aligned to a cluster"));
    }
    if (offset > file_size || bytes > file_size - offset) {
      return NotQcow2(absl::StrCat(name, " beyond the end of the file"));
    }
    return absl::OkStatus();
  };
  const uint64_t l1_offset = Be64(h, 40);
  const uint64_t refcount_offset = Be64(h, 48);
  const uint32_t refcount_clusters = Be32(h, 56);
  constexpr uint64_t kMaxRefcountTable = 8 << 20;  // qemu's bound, in bytes
  if (refcount_clusters == 0) return NotQcow2("no refcount table");
  if (refcount_clusters > kMaxRefcountTable / cluster_size) {
    return NotQcow2("refcount table too large");
  }
  if (absl::Status s = table("L1 table", l1_offset, uint64_t{l1_size} * 8); !s.ok()) return s;
  if (absl::Status s = table("refcount table", refcount_offset, refcount_clusters * cluster_size);
      !s.ok()) {
    return s;
  }
  // qemu counts whole 512-byte sectors.
  return size / 512 * 512;
}

bool ReadsInProcess(std::string_view format) { return format == "qcow2" || format == "raw"; }

absl::StatusOr<uint64_t> ReadVirtualSize(const std::string& path, std::string_view format) {
  if (!ReadsInProcess(format)) {
    return absl::InvalidArgumentError(
        absl::StrCat("format ", std::string(format), " is not read in-process"));
  }
  sys::Fd owned(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!owned) return sys::PathError("open", path, errno);
  const int fd = owned.get();
  struct stat st {};
  if (fstat(fd, &st) != 0) return sys::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    return absl::InvalidArgumentError(
        absl::StrCat(sys::Clip(path, 512), ": not a regular file or block device"));
  }
  if (format == "raw") {
    if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return sys::PathError("BLKGETSIZE64", path, errno);
    return bytes;
  }
  uint64_t file_size = static_cast<uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &file_size) != 0) {
    return sys::PathError("BLKGETSIZE64", path, errno);
  }
  absl::StatusOr<std::string> head = Head(fd, kQcow2HeaderBytes, path);
  if (!head.ok()) return head.status();
  absl::StatusOr<uint64_t> size = Qcow2VirtualSize(*head, file_size);
  if (!size.ok()) {
    return absl::Status(size.status().code(), absl::StrCat(sys::Clip(path, 512), ": ",
                                                           std::string(sys::Text(size.status()))));
  }
  return size;
}

// The reads left behind, by path; shared by the reader and its abandoned workers, which take
// their path out when their read returns.
struct DiskReader::Stuck {
  mutable std::mutex mu;
  std::multiset<std::string> paths;  // guarded by mu
};

// A batch of reads at a time, handed over under `mu`. The thread holds the worker by a shared
// pointer, so a worker left behind in a stuck read stays valid until that read returns.
struct DiskReader::Worker {
  std::mutex mu;
  std::condition_variable cv;
  bool quit = false;                              // guarded by mu
  std::vector<DiskRead> reads;                    // guarded by mu: the batch
  std::vector<absl::StatusOr<uint64_t>> results;  // guarded by mu
  std::vector<FileStamp> stamps;                  // guarded by mu
  size_t done = 0;                                // guarded by mu: results[0, done) are in
  // The batch's clock, and when the last read of it ended: the waiter, woken only at the end of
  // the batch or at its time limit, learns from it whether reads still move.
  sys::Clock* clock = nullptr;           // guarded by mu
  sys::Clock::time_point progress_at{};  // guarded by mu
  bool busy = false;                     // guarded by mu
  std::optional<std::string> reading;    // guarded by mu: the path being read
  bool abandoned = false;                // guarded by mu: left behind in `reading`

  // An error when no thread can be started (the task limit reached): the reads then fail, the
  // process goes on.
  static absl::StatusOr<std::shared_ptr<Worker>> Start(ReadFn read, std::shared_ptr<Stuck> stuck) {
    auto w = std::make_shared<Worker>();
    absl::StatusOr<std::thread> t = sys::StartThread(
        "brantix-diskread",
        [w, read = std::move(read), stuck = std::move(stuck)] { w->Run(read, *stuck); });
    if (!t.ok()) return t.status();
    t->detach();  // it may be held in a read that never returns: nobody waits for it
    return w;
  }
  void Run(const ReadFn& read, Stuck& stuck) {
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [this] { return busy || quit; });
      if (quit) return;
      for (size_t i = 0; i < reads.size() && !quit; ++i) {
        DiskRead r = reads[i];
        reading = r.path;
        lock.unlock();
        // A regular file whose status did not change since its last read has the size it had:
        // one status query instead of a read (taken before the read: a change during the read
        // makes the next pass read again).
        FileStamp now;
        struct stat st {};
        if (stat(r.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          now = {.dev = st.st_dev,
                 .ino = st.st_ino,
                 .size = st.st_size,
                 .mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                 .ctime_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec,
                 .allocated = static_cast<int64_t>(st.st_blocks) * 512,
                 .valid = true};
        }
        absl::StatusOr<uint64_t> size = now.valid && r.known.valid && now == r.known
                                            ? absl::StatusOr<uint64_t>(r.known_size)
                                            : read(r.path, r.format);
        if (!size.ok()) now = {};
        lock.lock();
        reading.reset();
        if (abandoned) {
          std::lock_guard s(stuck.mu);
          stuck.paths.erase(stuck.paths.find(r.path));
          return;
        }
        results[i] = std::move(size);
        stamps[i] = now;
        done = i + 1;
        progress_at = clock->Now();
        // One wake-up per batch, not per read: a thread hand-over per domain was most of a pass.
        if (done == reads.size()) cv.notify_all();
      }
      busy = false;
    }
  }
  void Quit() {
    std::lock_guard lock(mu);
    quit = true;
    cv.notify_all();
  }
};

DiskReader::DiskReader(Options options)
    : options_(std::move(options)), stuck_(std::make_shared<Stuck>()) {}

DiskReader::~DiskReader() {
  if (worker_) worker_->Quit();
}

int DiskReader::stuck() const {
  std::lock_guard lock(stuck_->mu);
  return static_cast<int>(stuck_->paths.size());
}

std::vector<absl::StatusOr<uint64_t>> DiskReader::ReadAll(const ctx::CtxPtr& ctx,
                                                          const std::vector<DiskRead>& reads,
                                                          std::chrono::milliseconds limit,
                                                          std::vector<FileStamp>* stamps) {
  std::vector<absl::StatusOr<uint64_t>> out;
  out.reserve(reads.size());
  if (stamps != nullptr) stamps->assign(reads.size(), FileStamp{});
  // Why a read cannot be tried now, if it cannot: its path, or too many, are stuck.
  auto blocked = [&](const std::string& path) -> std::optional<absl::Status> {
    std::lock_guard lock(stuck_->mu);
    const std::string* stuck = nullptr;
    if (stuck_->paths.count(path)) {
      stuck = &path;
    } else if (!worker_ && static_cast<int>(stuck_->paths.size()) >= options_.max_stuck) {
      stuck = &*stuck_->paths.begin();
    }
    if (stuck == nullptr) return std::nullopt;
    return absl::UnavailableError(
        absl::StrCat("a read of ", sys::Clip(*stuck, 512), " is still stuck"));
  };
  while (out.size() < reads.size()) {
    // What cannot be tried fails at once; the rest go to the worker in one batch.
    std::vector<size_t> batch;
    for (size_t i = out.size(); i < reads.size(); ++i) {
      if (blocked(reads[i].path)) break;
      batch.push_back(i);
    }
    if (batch.empty()) {
      out.push_back(*blocked(reads[out.size()].path));
      continue;
    }
    if (!worker_) {
      absl::StatusOr<std::shared_ptr<Worker>> w = Worker::Start(options_.read, stuck_);
      if (!w.ok()) {
        while (out.size() < reads.size()) {
          out.push_back(absl::ResourceExhaustedError(
              absl::StrCat("cannot read disk images: ", w.status().message())));
        }
        break;
      }
      worker_ = *std::move(w);
    }
    std::shared_ptr<Worker> w = worker_;
    // Each read has `limit` from the end of the one before it, on the context's clock; the
    // first from the hand-over.
    sys::Clock& clock = ctx->clock();
    auto until = clock.Now() + limit;
    std::unique_lock lock(w->mu);
    w->reads.clear();
    for (size_t i : batch) w->reads.push_back(reads[i]);
    w->results.assign(w->reads.size(), absl::StatusOr<uint64_t>(0));
    w->stamps.assign(w->reads.size(), FileStamp{});
    w->done = 0;
    w->clock = &clock;
    w->progress_at = until - limit;
    w->busy = true;
    w->cv.notify_all();
    lock.unlock();
    ctx::OnDone wake(ctx, [w] {
      std::lock_guard l(w->mu);
      w->cv.notify_all();
    });
    lock.lock();
    size_t seen = 0;
    while (w->done < w->reads.size() && !ctx->Done()) {
      if (w->done > seen) {
        seen = w->done;
        until = w->progress_at + limit;
      }
      if (clock.Now() >= until) break;
      clock.WaitUntil(lock, w->cv, until);
    }
    for (size_t i = 0; i < w->done; ++i) {
      if (stamps != nullptr) (*stamps)[out.size()] = w->stamps[i];
      out.push_back(std::move(w->results[i]));
    }
    const size_t stuck_at = w->done;
    const bool whole = stuck_at == w->reads.size();
    if (!whole) {
      // Stopped, or stuck in a read: that worker is left behind, and ends once its read returns
      // (its path counted as stuck until then).
      w->quit = true;
      if (w->reading) {
        w->abandoned = true;
        std::lock_guard s(stuck_->mu);
        stuck_->paths.insert(*w->reading);
      }
    }
    lock.unlock();        // before `wake` goes: its callback takes the lock
    if (whole) continue;  // the worker is free again
    worker_.reset();
    if (ctx->Done()) {
      while (out.size() < reads.size()) out.push_back(ctx->Err());
      break;
    }
    out.push_back(absl::DeadlineExceededError(
        absl::StrCat("reading ", sys::Clip(w->reads[stuck_at].path, 512), " took longer than ",
                     static_cast<double>(limit.count()) / 1000.0, " s")));
  }
  // Between passes no worker waits: the next pass starts one.
  if (worker_) std::exchange(worker_, nullptr)->Quit();
  return out;
}

}  // namespace brantix::reporter
