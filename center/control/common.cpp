#include "center/control/common.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/utf8.h"
#include "re2/re2.h"

namespace brantix::control {
namespace {

using logx::Log;

absl::Status Wrap(absl::string_view prefix, const absl::Status& cause) {
  return absl::Status(cause.code(), absl::StrCat(prefix, cause.message()));
}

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

std::string HexDigest(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Temporary download files: a short name of their own, so that any script name the file system
// accepts can be downloaded, and so that leftovers of a crash are known at the next start.
constexpr char kTempPrefix[] = ".brantix-download-";

// Whether `name` is a temporary download file: ours, or one of the "." NAME ".download-" PID "-"
// SEQ files that earlier versions left.
bool IsTempName(const std::string& name) {
  if (absl::StartsWith(name, kTempPrefix)) return true;
  static const RE2* legacy = new RE2(R"(\..+\.download-\d+-\d+)");
  return RE2::FullMatch(name, *legacy);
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
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  curl_off_t last_now = -1;  // bytes received as of the last progress call
  std::chrono::steady_clock::time_point last_byte = started;
  std::chrono::steady_clock::time_point window_start{};
  curl_off_t window_bytes = 0;
  bool stalled = false, slow = false, too_long = false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();

  ~Receiver() { EVP_MD_CTX_free(md); }

  // Opens the temporary file; 0 or the errno.
  int Open(const std::string& dir) {
    static std::atomic<uint64_t> seq{0};
    tmp_path = absl::StrCat(dir, "/", kTempPrefix, getpid(), "-", seq.fetch_add(1));
    fd = open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd >= 0) EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    return fd < 0 ? errno : 0;
  }

  std::string Digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, digest, &len);
    return HexDigest(digest, len);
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
    EVP_DigestUpdate(self->md, data, len);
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
    auto now = std::chrono::steady_clock::now();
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
      if (static_cast<double>(dlnow - self->window_bytes) < self->limits.min_rate * seconds) {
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
void WaitForWriters(int write_fd, const std::string& path) {
  flock(write_fd, LOCK_EX);
  close(write_fd);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

absl::Status CheckScriptName(const std::string& scriptName) {
  if (scriptName.empty() || scriptName == "." || scriptName == ".." ||
      scriptName.find('/') != std::string::npos || scriptName.find('\0') != std::string::npos) {
    return absl::InvalidArgumentError(absl::StrCat("invalid script name \"",
                                                   sys::Clip(absl::CHexEscape(scriptName)),
                                                   "\": not a plain file name"));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> calculateMD5(const std::string& filePath) {
  int fd = open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sys::PathError("open", filePath, errno);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  char buf[65536];
  absl::Status err;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = sys::PathError("read", filePath, errno);
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf, static_cast<size_t>(n));
  }
  close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  if (!err.ok()) return err;
  return HexDigest(digest, len);
}

absl::StatusOr<bool> verifyScript(const std::string& scriptPath, const std::string& expectedMD5) {
  absl::StatusOr<std::string> digest = calculateMD5(scriptPath);
  if (!digest.ok()) return digest.status();
  return *digest == expectedMD5;
}

ScriptStore::ScriptStore(std::string scripts_dir, std::function<std::string()> download_base,
                         DownloadLimits limits, obs::Observer& observer)
    : dir_(std::move(scripts_dir)),
      download_base_(std::move(download_base)),
      limits_(limits),
      observer_(observer) {
  GlobalInit();
  // What a download in progress at a crash left behind; nothing else of ours writes here.
  DIR* d = opendir(dir_.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (!IsTempName(e->d_name)) continue;
    std::string path = absl::StrCat(dir_, "/", e->d_name);
    if (unlinkat(dirfd(d), e->d_name, 0) == 0) {
      Log().Info("Removed stale download", {logx::String("path", path)});
    }
  }
  closedir(d);
}

absl::Status ScriptStore::LockName(const ctx::CtxPtr& ctx, const std::string& name,
                                   bool exclusive) {
  // A caller that gives up wakes the waiters, so that its own wait ends at once.
  ctx::OnDone wake(ctx, [this] {
    std::lock_guard lock(locks_mu_);
    locks_cv_.notify_all();
  });
  std::unique_lock lock(locks_mu_);
  NameLock& l = locks_[name];
  ++l.refs;
  if (exclusive) ++l.writers_waiting;
  auto free = [&] {
    return exclusive ? !l.writer && l.readers == 0 : !l.writer && l.writers_waiting == 0;
  };
  while (!free()) {
    absl::Status done = ctx->Err();
    if (!done.ok()) {
      if (exclusive) --l.writers_waiting;
      if (--l.refs == 0) locks_.erase(name);
      locks_cv_.notify_all();
      return done;
    }
    if (std::optional<ctx::Clock::time_point> deadline = ctx->Deadline()) {
      locks_cv_.wait_until(lock, *deadline);
    } else {
      locks_cv_.wait(lock);
    }
  }
  if (exclusive) {
    --l.writers_waiting;
    l.writer = true;
  } else {
    ++l.readers;
  }
  return absl::OkStatus();
}

int ScriptStore::WaitingToReplace(const std::string& scriptName) {
  std::lock_guard lock(locks_mu_);
  auto it = locks_.find(scriptName);
  return it == locks_.end() ? 0 : it->second.writers_waiting;
}

void ScriptStore::UnlockName(const std::string& name, bool exclusive) {
  std::lock_guard lock(locks_mu_);
  auto it = locks_.find(name);
  if (exclusive) {
    it->second.writer = false;
  } else {
    --it->second.readers;
  }
  if (--it->second.refs == 0) locks_.erase(it);
  locks_cv_.notify_all();
}

void ScriptStore::Downgrade(const std::string& name) {
  std::lock_guard lock(locks_mu_);
  NameLock& l = locks_[name];
  l.writer = false;
  ++l.readers;
  locks_cv_.notify_all();
}

ScriptStore::Lease& ScriptStore::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    store_ = std::exchange(other.store_, nullptr);
    name_ = std::move(other.name_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void ScriptStore::Lease::Release() {
  if (store_ == nullptr) return;
  store_->UnlockName(name_, exclusive_);
  store_ = nullptr;
}

absl::StatusOr<ScriptStore::Lease> ScriptStore::Checkout(const ctx::CtxPtr& ctx,
                                                         const std::string& scriptName,
                                                         const std::string& expectedMD5) {
  absl::Status name_ok = CheckScriptName(scriptName);
  if (!name_ok.ok()) return name_ok;
  Lease lease;
  lease.name_ = scriptName;

  // Most calls find the script as it should be: check it shared, beside other calls.
  absl::Status locked = LockName(ctx, scriptName, false);
  if (!locked.ok()) return locked;
  lease.store_ = this;
  absl::StatusOr<bool> match = verifyScript(ScriptPath(scriptName), expectedMD5);
  if (match.ok() && *match) return lease;
  lease.Release();

  // Otherwise fetch it alone, then keep it shared for the run.
  locked = LockName(ctx, scriptName, true);
  if (!locked.ok()) return locked;
  lease.store_ = this;
  lease.exclusive_ = true;
  absl::Status valid = ensureValidScript(ctx, scriptName, expectedMD5);
  if (!valid.ok()) return valid;
  Downgrade(scriptName);
  lease.exclusive_ = false;
  return lease;
}

absl::Status ScriptStore::ensureValidScript(const ctx::CtxPtr& ctx, const std::string& scriptName,
                                            const std::string& expectedMD5) {
  absl::Status name_ok = CheckScriptName(scriptName);
  if (!name_ok.ok()) return name_ok;
  const std::string path = ScriptPath(scriptName);
  auto download = [&]() -> absl::StatusOr<bool> {
    absl::StatusOr<bool> installed = downloadScript(ctx, scriptName, expectedMD5);
    observer_.ScriptDownload(!installed.ok() ? "failed"
                             : *installed    ? "installed"
                                             : "digest_mismatch");
    if (!installed.ok()) {
      Log().Error("Failed to download script",
                  {logx::String("script", scriptName), logx::Error(installed.status())});
      return Wrap("failed to download script: ", installed.status());
    }
    return installed;
  };

  // A body with another digest is never stored: it counts as a mismatch at once.
  bool mismatch = false;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    Log().Info("Script not found, downloading", {logx::String("script", scriptName)});
    absl::StatusOr<bool> installed = download();
    if (!installed.ok()) return installed.status();
    mismatch = !*installed;
  }

  if (!mismatch) {
    absl::StatusOr<bool> match = verifyScript(path, expectedMD5);
    if (!match.ok()) {
      Log().Error("Failed to verify script",
                  {logx::String("script", scriptName), logx::Error(match.status())});
      return Wrap("failed to verify script: ", match.status());
    }
    if (*match) return absl::OkStatus();
  }

  Log().Info("MD5 mismatch, re-downloading script", {logx::String("script", scriptName)});
  absl::StatusOr<bool> installed = download();
  if (!installed.ok()) return installed.status();
  absl::StatusOr<bool> match = false;
  if (*installed) {
    match = verifyScript(path, expectedMD5);
    if (!match.ok()) {
      Log().Error("Failed to verify script after download",
                  {logx::String("script", scriptName), logx::Error(match.status())});
      return Wrap("failed to verify script after download: ", match.status());
    }
  }
  if (!*match) {
    Log().Error("Script MD5 mismatch after download", {logx::String("script", scriptName)});
    return absl::FailedPreconditionError("script MD5 mismatch after download");
  }
  return absl::OkStatus();
}

absl::StatusOr<bool> ScriptStore::downloadScript(const ctx::CtxPtr& ctx,
                                                 const std::string& scriptName,
                                                 const std::string& expectedMD5) {
  if (int err = sys::MakeDirs(dir_, 0755); err != 0) {
    absl::Status cause = sys::PathError("mkdir", dir_, err);
    Log().Error("Failed to create scripts directory", {logx::Error(cause)});
    return Wrap("failed to create scripts directory: ", cause);
  }
  const std::string url = absl::StrFormat("%s%s", download_base_(), scriptName);
  const std::string path = ScriptPath(scriptName);
  Log().Info("Downloading script", {logx::String("url", url)});

  // The caller's error carries the address cut short: a long script name must not make the
  // answer too large for the caller's metadata limit (the log has it whole).
  const std::string shown = sys::Clip(url, 512);
  auto request_failed = [&](const absl::Status& why) {
    absl::Status cause(why.code(), absl::StrCat("Get \"", url, "\": ", why.message()));
    Log().Error("Failed to download script", {logx::String("url", url), logx::Error(cause)});
    return Wrap(absl::StrCat("failed to download script from ", shown, ": "),
                absl::Status(why.code(), absl::StrCat("Get \"", shown, "\": ", why.message())));
  };
  auto write_failed = [&](const absl::Status& cause) {
    Log().Error("Failed to write script file", {logx::String("path", path), logx::Error(cause)});
    return Wrap("failed to write script file: ", cause);
  };
  auto bad_status = [&](long code) {
    Log().Error("Failed to download script",
                {logx::String("url", url), logx::Int("statusCode", code)});
    return absl::UnavailableError(
        absl::StrFormat("failed to download script, status code: %d", code));
  };

  // Only http and https are spoken; a URL without either scheme is refused as Go's client would.
  if (!absl::StartsWithIgnoreCase(url, "http://") && !absl::StartsWithIgnoreCase(url, "https://")) {
    size_t colon = url.find("://");
    std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
    return request_failed(
        absl::UnavailableError(absl::StrCat("unsupported protocol scheme \"", scheme, "\"")));
  }
  if (absl::Status done = ctx->Err(); !done.ok()) return request_failed(done);

  Receiver rx;
  rx.ctx = &ctx;
  rx.limits = limits_;
  if (int err = rx.Open(dir_); err != 0) {
    absl::Status cause = sys::PathError("open", rx.tmp_path, err);
    Log().Error("Failed to create script file", {logx::String("path", path), logx::Error(cause)});
    return Wrap("failed to create script file: ", cause);
  }
  absl::Cleanup remove_tmp = [&rx] {
    if (rx.fd >= 0) close(rx.fd);
    unlink(rx.tmp_path.c_str());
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
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // The caller's deadline bounds the whole transfer; its cancellation, and a transfer that
  // stalls (caller deadline or not), are seen by the progress callback.
  if (std::optional<ctx::Clock::time_point> deadline = ctx->Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - ctx::Clock::now());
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
  curl_easy_cleanup(curl);

  if (rx.bad_status || (rc == CURLE_OK && status != 200)) return bad_status(status);
  if (absl::Status done = ctx->Err(); !done.ok()) return request_failed(done);
  if (rx.stalled) {
    return request_failed(
        absl::UnavailableError(absl::StrCat("no data received for ", limits_.stall.count(), " s")));
  }
  if (rx.slow) {
    return request_failed(
        absl::UnavailableError(absl::StrCat("transfer slower than ", limits_.min_rate,
                                            " bytes/s over ", limits_.rate_window.count(), " s")));
  }
  if (rx.too_long) {
    return request_failed(absl::UnavailableError(
        absl::StrCat("transfer took longer than ", limits_.max_time.count(), " s")));
  }
  if (rx.too_large) {
    return request_failed(absl::OutOfRangeError(
        absl::StrCat("response body larger than ", limits_.max_bytes, " bytes")));
  }
  if (rx.write_errno != 0)
    return write_failed(sys::PathError("write", rx.tmp_path, rx.write_errno));
  if (rc != CURLE_OK) {
    std::string why = rc == CURLE_TOO_MANY_REDIRECTS ? "stopped after 10 redirects"
                      : errbuf[0] != '\0'            ? std::string(errbuf)
                                                     : curl_easy_strerror(rc);
    // A failure once the 200 response has begun is a failure to read its body.
    if (status == 200) return write_failed(absl::DataLossError(why));
    return request_failed(absl::UnavailableError(why));
  }

  // Only the requested bytes ever replace a script.
  if (rx.Digest() != expectedMD5) return false;
  int fd = std::exchange(rx.fd, -1);
  WaitForWriters(fd, rx.tmp_path);
  if (rename(rx.tmp_path.c_str(), path.c_str()) != 0) {
    return write_failed(absl::InternalError(
        absl::StrCat("rename ", rx.tmp_path, " ", path, ": ", sys::Reason(errno))));
  }
  std::move(remove_tmp).Cancel();
  Log().Info("Script downloaded successfully",
             {logx::String("script", scriptName), logx::String("path", path)});
  return true;
}

}  // namespace brantix::control
