#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "pkg/ctx/context.h"
#include "pkg/digest/digest.h"
#include "pkg/tlsx/pem.h"

namespace brantix::control {

// A download is bounded: by the asking call's deadline and cancellation (connect and body), by
// `stall` without a byte received, by a rate below `min_rate` bytes a second over `rate_window`
// (counted from the first byte), by `max_time` in all, and by `max_bytes` of body after
// decompression.
struct DownloadLimits {
  size_t max_bytes = 16 << 20;
  std::chrono::seconds stall{30};
  int64_t min_rate = 1024;
  std::chrono::seconds rate_window{30};
  std::chrono::seconds max_time{300};
};

// Temporary download files: a short name of their own, so that any script name the file system
// accepts can be downloaded, and so that leftovers of a crash are known at the next start.
inline constexpr char kTempPrefix[] = ".brantix-download-";

// Where scripts come from: the base their names are appended to, and the TLS material of the
// channel (when configured: the CA that alone is trusted, a client certificate and its key).
struct DownloadChannel {
  DownloadChannel() = default;
  DownloadChannel(std::string base_url, std::shared_ptr<const tlsx::Material> material = nullptr)
      : base(std::move(base_url)), tls(std::move(material)) {}
  std::string base;
  std::shared_ptr<const tlsx::Material> tls;
};

// One HTTP or HTTPS GET into a temporary file of a folder, its body hashed on the way. The
// environment's proxy variables are honoured; redirects are followed (at most 10, http and https
// only, and never from https to anything but https); only the body of a 200 answer is taken. The
// file is removed with the Fetch unless Keep was called.
class Fetch {
 public:
  enum class Failure {
    kNone,
    kCreate,   // the temporary file could not be made (cause)
    kStatus,   // the server answered another status than 200 (status_code)
    kRequest,  // the request failed: connection, deadline, cancellation, a bound (cause)
    kBody,     // the body could not be read or written whole (cause)
  };

  // Runs the transfer of `url` into a new temporary file in `dir`, bounded by `ctx` and
  // `limits`, over `tls` (null: the system's CAs, no client certificate), hashing the body with
  // `hasher`. On success the file is closed, and no child that another thread was starting still
  // holds a copy of its descriptor (an exec of it would fail with ETXTBSY).
  Fetch(const ctx::CtxPtr& ctx, const std::string& url, const std::string& dir,
        const DownloadLimits& limits, digest::Hasher hasher, const tlsx::Material* tls = nullptr);
  ~Fetch();
  Fetch(const Fetch&) = delete;
  Fetch& operator=(const Fetch&) = delete;

  Failure failure() const { return failure_; }
  const absl::Status& cause() const { return cause_; }
  long status_code() const { return status_code_; }
  const std::string& tmp_path() const { return tmp_path_; }
  // The body's digest, lower-case hexadecimal.
  const std::string& digest() const { return digest_; }
  // The file stays (it was renamed into place).
  void Keep() { keep_ = true; }

 private:
  void Run(const ctx::CtxPtr& ctx, const std::string& url, const std::string& dir,
           const DownloadLimits& limits, digest::Hasher hasher, const tlsx::Material* tls);

  Failure failure_ = Failure::kNone;
  absl::Status cause_;
  long status_code_ = 0;
  std::string tmp_path_;
  std::string digest_;
  bool keep_ = false;
};

// Whether `name` is one of ours: a temporary download file.
bool IsTempName(const std::string& name);

}  // namespace brantix::control
