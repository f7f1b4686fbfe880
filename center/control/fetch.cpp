#include "center/control/fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "pkg/digest/digest.h"
#include "pkg/sys/clock.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/utf8.h"

namespace brantix::control {
namespace {

// The proxy the environment names for `url`: the lower-case variable wins over the upper-case one.
std::string EnvProxy(const std::string& url) {
  auto env = [](const char* lower, const char* upper) {
    const char* v = std::getenv(lower);
    if (v == nullptr || *v == '\0') v = std::getenv(upper);
    return std::string(v ? v : "");
  };
  if (absl::StartsWithIgnoreCase(url, "https://")) return env("https_proxy", "HTTPS_PROXY");
  return env("http_proxy", "HTTP_PROXY");
}

std::string EnvNoProxy() {
  const char* v = std::getenv("no_proxy");
  if (v == nullptr || *v == '\0') v = std::getenv("NO_PROXY");
  return v ? v : "";
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One download's receiving side: checks the status at the first body bytes, and streams the body
// into a temporary file beside the script, hashing it and counting it against the size cap.
struct Receiver {
  CURL* curl = nullptr;
  const ctx::CtxPtr* ctx = nullptr;
  std::string tmp_path;
  int fd = -1;
  long status = 0;
  bool bad_status = false;
  int write_errno = 0;
  DownloadLimits limits;
  size_t received = 0;
  bool too_large = false;
  const std::chrono::steady_clock::time_point started = sys::SteadyNow();
  curl_off_t last_now = -1;  // bytes received as of the last progress call
  std::chrono::steady_clock::time_point last_byte = started;
  std::chrono::steady_clock::time_point window_start{};
  curl_off_t window_bytes = 0;
  bool stalled = false, slow = false, too_long = false;
  digest::Hasher* hasher = nullptr;

  // Opens the temporary file; 0 or the errno.
  int Open(const std::string& dir) {
    static std::atomic<uint64_t> seq{0};
    tmp_path = absl::StrCat(dir, "/", kTempPrefix, getpid(), "-", seq.fetch_add(1));
    fd = open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    return fd < 0 ? errno : 0;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Receiver*>(self_ptr);
    size_t len = size * n;
    if (self->status == 0) curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &self->status);
    if (self->status != 200) {
      self->bad_status = true;
      return CURL_WRITEFUNC_ERROR;  // the body of a failed response is not read
    }
    self->received += len;
    if (self->received > self->limits.max_bytes) {
      self->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    self->hasher->Update(data, len);
    size_t done = 0;
    while (done < len) {
      ssize_t w = write(self->fd, data + done, len - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        self->write_errno = errno;
        return CURL_WRITEFUNC_ERROR;
      }
      done += static_cast<size_t>(w);
    }
    return len;
  }

  // Called by curl at least once a second, data or not: a call that ended, or a transfer with no
  // byte received for `stall`, stops here.
  static int OnProgress(void* self_ptr, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* self = static_cast<Receiver*>(self_ptr);
    if (!(*self->ctx)->Err().ok()) return 1;
    auto now = sys::SteadyNow();
    if (now - self->started >= self->limits.max_time) {
      self->too_long = true;
      return 1;
    }
    if (dlnow != self->last_now) {
      self->last_now = dlnow;
      self->last_byte = now;
    } else if (now - self->last_byte >= self->limits.stall) {
      self->stalled = true;
      return 1;
    }
    // The rate is measured over windows that begin with the first byte.
    if (dlnow > 0 && self->window_start == std::chrono::steady_clock::time_point{}) {
      self->window_start = now;
      self->window_bytes = dlnow;
    } else if (dlnow > 0 && now - self->window_start >= self->limits.rate_window) {
      auto seconds = std::chrono::duration<double>(now - self->window_start).count();
      if (static_cast<double>(dlnow - self->window_bytes) <
          static_cast<double>(self->limits.min_rate) * seconds) {
        self->slow = true;
        return 1;
      }
      self->window_start = now;
      self->window_bytes = dlnow;
    }
    return 0;
  }
};

// Waits until no copy of the file's write descriptor is left in a child that is being spawned by
// another thread (such a copy makes exec of the file fail with ETXTBSY). The flock of the
// descriptor's open file stays held while any copy lives; a second open file's lock waits for it.
// A copy lives only from a child's clone to its closing of every inherited descriptor above 2,
// a few system calls into every child the runner starts: the wait is for that, microseconds.
void WaitForWriters(int write_fd, const std::string& path) {
  flock(write_fd, LOCK_EX);
  close(write_fd);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  close(fd);
}

// Runs the transfer to its end, or until `ctx` ends: a cancellation wakes the wait at once.
CURLcode Perform(CURL* curl, const ctx::CtxPtr& ctx) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  absl::Cleanup free_multi = [multi] { curl_multi_cleanup(multi); };
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  absl::Cleanup remove = [multi, curl] { curl_multi_remove_handle(multi, curl); };
  ctx::OnDone wake(ctx, [multi] { curl_multi_wakeup(multi); });
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    if (running == 0) break;
    // At most a second between looks, so the progress callback keeps its pace.
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
    if (!ctx->Err().ok()) return CURLE_ABORTED_BY_CALLBACK;
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) return msg->data.result;
  }
  return CURLE_FAILED_INIT;
}

}  // namespace

bool IsTempName(const std::string& name) { return absl::StartsWith(name, kTempPrefix); }

Fetch::Fetch(const ctx::CtxPtr& ctx, const std::string& url, const std::string& dir,
             const DownloadLimits& limits, digest::Hasher hasher, const tlsx::Material* tls) {
  Run(ctx, url, dir, limits, std::move(hasher), tls);
}

void Fetch::Run(const ctx::CtxPtr& ctx, const std::string& url, const std::string& dir,
                const DownloadLimits& limits, digest::Hasher hasher, const tlsx::Material* tls) {
  GlobalInit();
  Receiver rx;
  rx.ctx = &ctx;
  rx.hasher = &hasher;
  rx.limits = limits;
  int open_err = rx.Open(dir);
  tmp_path_ = rx.tmp_path;
  if (open_err != 0) {
    failure_ = Failure::kCreate;
    cause_ = sys::PathError("open", tmp_path_, open_err);
    tmp_path_.clear();
    return;
  }
  absl::Cleanup close_fd = [&rx] {
    if (rx.fd >= 0) close(rx.fd);
  };
  auto failed = [&](Failure f, absl::Status cause) {
    failure_ = f;
    cause_ = std::move(cause);
  };

  CURL* curl = curl_easy_init();
  rx.curl = curl;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string proxy = EnvProxy(url), no_proxy = EnvNoProxy();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // What began on https stays on https: a redirect to plain http would hand the script to
  // whoever sits on the path.
  const bool secure = absl::StartsWithIgnoreCase(url, "https://");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  if (tls != nullptr) {
    // Blobs are copied by curl; the material itself stays as it was read.
    auto blob = [](const std::string& pem) {
      return curl_blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    };
    if (!tls->ca.empty()) {
      curl_blob ca = blob(tls->ca);
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    }
    if (!tls->cert.empty()) {
      curl_blob cert = blob(tls->cert), key = blob(tls->key);
      curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
    }
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // The caller's deadline bounds the whole transfer; its cancellation, a stall, a low rate and
  // the total time are seen by the progress callback.
  if (std::optional<ctx::Clock::time_point> deadline = ctx->Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - sys::SteadyNow());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, left.count())));
  }
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Receiver::OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &rx);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Receiver::OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &rx);
  CURLcode rc = Perform(curl, ctx);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Where a refused redirect would have gone.
  std::string refused_redirect;
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    char* to = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &to);
    if (to == nullptr) curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &to);
    if (to != nullptr && std::string_view(to) != url) refused_redirect = to;
  }
  curl_easy_cleanup(curl);

  if (rx.bad_status || (rc == CURLE_OK && status != 200)) {
    failure_ = Failure::kStatus;
    status_code_ = status;
    return;
  }
  if (absl::Status done = ctx->Err(); !done.ok()) return failed(Failure::kRequest, done);
  // The transfer's timeout is the caller's deadline, which curl's own clock may see pass a
  // moment before the context does: it is the deadline all the same.
  if (std::optional<ctx::Clock::time_point> deadline = ctx->Deadline();
      rc == CURLE_OPERATION_TIMEDOUT && deadline &&
      sys::SteadyNow() + std::chrono::milliseconds(100) >= *deadline) {
    return failed(Failure::kRequest, ctx::DeadlineExceeded());
  }
  if (rx.stalled) {
    return failed(Failure::kRequest, absl::UnknownError(absl::StrCat("no data received for ",
                                                                     limits.stall.count(), " s")));
  }
  if (rx.slow) {
    return failed(Failure::kRequest, absl::UnknownError(absl::StrCat(
                                         "transfer slower than ", limits.min_rate, " bytes/s over ",
                                         limits.rate_window.count(), " s")));
  }
  if (rx.too_long) {
    return failed(Failure::kRequest,
                  absl::UnknownError(
                      absl::StrCat("transfer took longer than ", limits.max_time.count(), " s")));
  }
  if (rx.too_large) {
    return failed(Failure::kRequest,
                  absl::OutOfRangeError(
                      absl::StrCat("response body larger than ", limits.max_bytes, " bytes")));
  }
  if (rx.write_errno != 0) {
    return failed(Failure::kBody, sys::PathError("write", tmp_path_, rx.write_errno));
  }
  if (!refused_redirect.empty()) {
    return failed(Failure::kRequest, absl::PermissionDeniedError(absl::StrCat(
                                         "refused a redirect to ", sys::Clip(refused_redirect, 512),
                                         secure ? ": a download that began on https stays on https"
                                                : ": only http and https are followed")));
  }
  if (rc != CURLE_OK) {
    std::string why = rc == CURLE_TOO_MANY_REDIRECTS ? "stopped after 10 redirects"
                      : errbuf[0] != '\0'            ? std::string(errbuf)
                                                     : curl_easy_strerror(rc);
    // A failure once the 200 response has begun is a failure to read its body.
    if (status == 200) return failed(Failure::kBody, absl::DataLossError(why));
    return failed(Failure::kRequest, absl::UnknownError(why));
  }
  digest_ = hasher.HexFinal();
  WaitForWriters(std::exchange(rx.fd, -1), tmp_path_);
}

Fetch::~Fetch() {
  if (!keep_ && !tmp_path_.empty()) unlink(tmp_path_.c_str());
}

}  // namespace brantix::control
