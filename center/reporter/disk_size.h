#pragma once

#include <chrono>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "pkg/ctx/context.h"

namespace brantix::reporter {

// Disk sizes read in-process, for the formats whose size is one field or the file's own length.
// The format comes from the domain's definition, never from the image's bytes: a guest that
// writes a qcow2 header at the start of its raw disk does not choose what the host reports.

// The first bytes of a qcow2 image that Qcow2VirtualSize reads.
inline constexpr size_t kQcow2HeaderBytes = 105;

// The virtual size in bytes of the qcow2 image of `file_size` bytes that begins with `header`
// (kQcow2HeaderBytes, or the whole file when it is shorter), after these checks of its header:
// the magic, version 2 or 3, the cluster size, the header length, the refcount width, only
// incompatible features qemu knows, the encryption method, the compression type, an L1 table
// that covers the size, and an L1 and a refcount table that begin on a cluster and lie within
// the file. A header that fails them: FailedPrecondition, saying which (qemu-img then has the
// last word).
absl::StatusOr<uint64_t> Qcow2VirtualSize(std::string_view header, uint64_t file_size);

// The virtual size of the image at `path` declared as `format` ("qcow2" or "raw"): the qcow2
// header's size, or a raw image's length (a regular file's size, a block device's through
// BLKGETSIZE64). Opens without blocking, and reads only a regular file or a block device (where
// a symbolic link leads); errors name the path.
absl::StatusOr<uint64_t> ReadVirtualSize(const std::string& path, std::string_view format);

// True for the formats ReadVirtualSize reads.
bool ReadsInProcess(std::string_view format);

// What a regular file's status says of its content: equal stamps, the same bytes (as far as a
// writer that updates the modification time goes, which every image writer does).
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  int64_t allocated = 0;  // bytes the file takes on its file system
  bool valid = false;
  bool operator==(const FileStamp&) const = default;
};

// One image to size, for DiskReader: with the stamp and size of its last read, when there was
// one, so that an image that did not change is not read again.
struct DiskRead {
  std::string path;
  std::string format;
  FileStamp known = {};
  uint64_t known_size = 0;
};

// Image reads bounded in time: the reads of a pass run one after another on a worker thread,
// and each is waited for at most `limit` (and until `ctx` ends). A read past its limit fails; its
// worker, stuck in the kernel (a hung file system), is left behind to end with its read, and the
// reads after it go to a new worker. One hand-over per pass, not per disk; the worker ends with
// the pass (no thread waits between passes).
//
// What is left behind is bounded: a path whose read is still stuck is not read again (its read
// fails at once: "a read of PATH is still stuck"), and once `max_stuck` reads are stuck no new
// worker starts: every read fails at once that way until one of them returns. Used by one
// thread at a time.
class DiskReader {
 public:
  using ReadFn = std::function<absl::StatusOr<uint64_t>(const std::string& path,
                                                        std::string_view format)>;
  struct Options {
    ReadFn read = ReadVirtualSize;
    int max_stuck = 2;
  };
  DiskReader() : DiskReader(Options{}) {}
  explicit DiskReader(Options options);
  ~DiskReader();
  DiskReader(const DiskReader&) = delete;
  DiskReader& operator=(const DiskReader&) = delete;

  // The size of each of `reads`, in order; with `stamps`, the stamp of each image whose size
  // was had (read, or known and unchanged; invalid otherwise).
  std::vector<absl::StatusOr<uint64_t>> ReadAll(const ctx::CtxPtr& ctx,
                                                const std::vector<DiskRead>& reads,
                                                std::chrono::milliseconds limit,
                                                std::vector<FileStamp>* stamps = nullptr);
  absl::StatusOr<uint64_t> Read(const ctx::CtxPtr& ctx, const std::string& path,
                                std::string_view format, std::chrono::milliseconds limit) {
    return std::move(ReadAll(ctx, {{path, std::string(format)}}, limit)[0]);
  }

  // Reads left behind that have not returned yet.
  int stuck() const;

 private:
  struct Worker;
  struct Stuck;
  const Options options_;
  std::shared_ptr<Worker> worker_;
  std::shared_ptr<Stuck> stuck_;  // shared with the workers left behind
};

}  // namespace brantix::reporter
