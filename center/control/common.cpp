#include "center/control/common.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "pkg/digest/digest.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/utf8.h"

namespace brantix::control {
namespace {

using logx::Log;

absl::Status Wrap(absl::string_view prefix, const absl::Status& cause) {
  absl::Status wrapped(cause.code(), absl::StrCat(prefix, cause.message()));
  cause.ForEachPayload(
      [&](absl::string_view url, const absl::Cord& payload) { wrapped.SetPayload(url, payload); });
  return wrapped;
}

}  // namespace

// The name is appended to both the directory and the download prefix, so a slash or ".." could
// lead outside them, and a NUL would cut the path short as a C string. "setup.sh" passes, "a/b"
// does not.
absl::Status CheckScriptName(const std::string& scriptName) {
  if (scriptName.empty() || scriptName == "." || scriptName == ".." ||
      scriptName.find('/') != std::string::npos || scriptName.find('\0') != std::string::npos) {
    // UNKNOWN to callers, as it has always been answered.
    return absl::UnknownError(absl::StrCat("invalid script name \"",
                                           sys::Clip(absl::CHexEscape(scriptName)),
                                           "\": not a plain file name"));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> calculateMD5(const std::string& filePath) {
  return digest::FileMD5(filePath);
}

// False means the file was hashed and differs; an error means no digest could be had.
// ensureValidScript downloads again on the first and gives up on the second.
absl::StatusOr<bool> verifyScript(const std::string& scriptPath, const digest::Expected& expected) {
  absl::StatusOr<std::string> computed = digest::File(scriptPath, expected.algorithm);
  if (!computed.ok()) return computed.status();
  return expected.Matches(*computed);
}

ScriptStore::ScriptStore(std::string scripts_dir, std::function<DownloadChannel()> channel,
                         DownloadLimits limits, obs::Observer& observer, sys::StartGate* gate,
                         Signatures* signatures)
    : dir_(std::move(scripts_dir)),
      channel_(std::move(channel)),
      limits_(limits),
      observer_(observer),
      gate_(gate),
      signatures_(signatures) {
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

int ScriptStore::WaitingToReplace(const std::string& scriptName) {
  return locks_.WaitingWriters(scriptName);
}

ScriptStore::Lease& ScriptStore::Lease::operator=(Lease&& other) noexcept {
  // Without this test, moving a lease onto itself would release its lock. Clearing the source's
  // store_ makes its destructor a no-op, so the lock is given back once.
  if (this != &other) {
    Release();
    store_ = std::exchange(other.store_, nullptr);
    name_ = std::move(other.name_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

// A null store_ marks a lease that holds nothing, which makes repeated calls harmless. exclusive_
// must match the mode in which the lock is held at this point.
void ScriptStore::Lease::Release() {
  if (store_ == nullptr) return;
  store_->locks_.Unlock(name_, exclusive_);
  store_ = nullptr;
}

absl::StatusOr<ScriptStore::Lease> ScriptStore::Checkout(const ctx::CtxPtr& ctx,
                                                         const std::string& scriptName,
                                                         const std::string& expectedMD5) {
  absl::Status name_ok = CheckScriptName(scriptName);
  if (!name_ok.ok()) return name_ok;
  absl::StatusOr<digest::Expected> expected = digest::Parse(expectedMD5);
  if (!expected.ok()) return expected.status();
  // An algorithm this host refuses is said as such, never as a mismatch.
  if (absl::StatusOr<digest::Hasher> h = digest::Hasher::New(expected->algorithm); !h.ok()) {
    return h.status();
  }
  Lease lease;
  lease.name_ = scriptName;

  // Most calls find the script as it should be: check it shared, beside other calls. One that
  // does not waits to fetch it alone, unless a fetch of another call ends first: it looks again
  // then, so that calls that found a new script missing wait for its one download, never for
  // each other's runs.
  for (;;) {
    uint64_t generation = 0;
    absl::Status locked = locks_.Lock(ctx, scriptName, false, &generation);
    if (!locked.ok()) return locked;
    lease.store_ = this;
    absl::StatusOr<bool> match = verifyScript(ScriptPath(scriptName), *expected);
    if (match.ok() && *match) {
      if (absl::Status signed_ok = CheckStoredSignature(scriptName); !signed_ok.ok()) {
        return signed_ok;
      }
      return lease;
    }
    lease.Release();
    absl::StatusOr<bool> alone = locks_.LockAloneUnlessChanged(ctx, scriptName, generation);
    if (!alone.ok()) return alone.status();
    if (*alone) break;
  }

  // Otherwise fetch it alone, then keep it shared for the run.
  lease.store_ = this;
  lease.exclusive_ = true;
  bool downloaded = false;
  absl::Status valid = ensureValidScript(ctx, scriptName, *expected, &downloaded);
  if (!valid.ok()) return valid;
  // A script that was there already is checked here; a download checked its signature itself.
  if (!downloaded) {
    if (absl::Status signed_ok = CheckStoredSignature(scriptName); !signed_ok.ok()) {
      return signed_ok;
    }
  }
  locks_.Downgrade(scriptName);
  lease.exclusive_ = false;
  return lease;
}

namespace {

// The process's file-creation mask, read without changing it.
mode_t CurrentUmask() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

}  // namespace

absl::Status ScriptStore::EnsureRunnable(const std::string& path, const std::string& scriptName) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return Wrap("failed to verify script: ", sys::PathError("stat", path, errno));
  }
  if (st.st_mode & S_IXUSR) return absl::OkStatus();
  // A verified script that lost its run bit gets the mode a new script gets.
  const mode_t mode = 0755 & ~CurrentUmask();
  if (chmod(path.c_str(), mode) != 0) {
    absl::Status cause = sys::PathError("chmod", path, errno);
    Log().Error("Failed to make the script runnable",
                {logx::String("script", scriptName), logx::Error(cause)});
    return Wrap("failed to make the script runnable: ", cause);
  }
  Log().Warn("Script was not runnable: its mode is restored",
             {logx::String("script", scriptName), logx::String("path", path),
              logx::String("was", absl::StrFormat("%04o", st.st_mode & 07777)),
              logx::String("now", absl::StrFormat("%04o", mode))});
  return absl::OkStatus();
}

absl::Status ScriptStore::ensureValidScript(const ctx::CtxPtr& ctx, const std::string& scriptName,
                                            const digest::Expected& expected, bool* installed_out) {
  absl::Status name_ok = CheckScriptName(scriptName);
  if (!name_ok.ok()) return name_ok;
  const std::string path = ScriptPath(scriptName);
  const std::string algorithm = digest::Name(expected.algorithm);
  // The digest of the last body fetched: a mismatch names it.
  std::string computed;
  auto download = [&]() -> absl::StatusOr<bool> {
    absl::StatusOr<std::string> got = downloadScript(ctx, scriptName, expected);
    const bool installed = got.ok() && expected.Matches(*got);
    if (installed && installed_out != nullptr) *installed_out = true;
    observer_.ScriptDownload(!got.ok() ? "failed" : installed ? "installed" : "digest_mismatch");
    if (!got.ok()) {
      Log().Refused("Failed to download script",
                    {logx::String("script", scriptName), logx::Error(got.status())});
      return Wrap("failed to download script: ", got.status());
    }
    computed = *got;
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
    absl::StatusOr<bool> match = verifyScript(path, expected);
    if (!match.ok()) {
      Log().Error("Failed to verify script",
                  {logx::String("script", scriptName), logx::Error(match.status())});
      return Wrap("failed to verify script: ", match.status());
    }
    if (*match) return EnsureRunnable(path, scriptName);
  }

  Log().Info(absl::StrCat(algorithm, " mismatch, re-downloading script"),
             {logx::String("script", scriptName)});
  absl::StatusOr<bool> installed = download();
  if (!installed.ok()) return installed.status();
  if (*installed) {
    absl::StatusOr<std::string> now = digest::File(path, expected.algorithm);
    if (!now.ok()) {
      Log().Error("Failed to verify script after download",
                  {logx::String("script", scriptName), logx::Error(now.status())});
      return Wrap("failed to verify script after download: ", now.status());
    }
    if (expected.Matches(*now)) return absl::OkStatus();
    computed = *now;
  }
  Log().Refused(absl::StrCat("Script ", algorithm, " mismatch after download"),
                {logx::String("script", scriptName)});
  return absl::FailedPreconditionError(
      absl::StrCat("script ", algorithm, " mismatch after download: expected ",
                   sys::Clip(absl::CHexEscape(expected.hex), 160), ", computed ", computed));
}

absl::StatusOr<std::string> ScriptStore::downloadScript(const ctx::CtxPtr& ctx,
                                                        const std::string& scriptName,
                                                        const digest::Expected& expected) {
  if (int err = sys::MakeDirs(dir_, 0755); err != 0) {
    absl::Status cause = sys::PathError("mkdir", dir_, err);
    Log().Error("Failed to create scripts directory", {logx::Error(cause)});
    return Wrap("failed to create scripts directory: ", cause);
  }
  const DownloadChannel channel = channel_();
  const std::string url = absl::StrFormat("%s%s", channel.base, scriptName);
  const std::string path = ScriptPath(scriptName);
  Log().Info("Downloading script", {logx::String("url", url)});

  // The caller's error carries the address cut short: a long script name must not make the
  // answer too large for the caller's metadata limit (the log has it whole).
  const std::string shown = sys::Clip(url, 512);
  auto request_failed = [&](const absl::Status& why) {
    Log().Refused("Failed to download script", {logx::String("url", url), logx::Error(why)});
    return Wrap(absl::StrCat("failed to download script from ", shown, ": "), why);
  };
  auto write_failed = [&](const absl::Status& cause) {
    Log().Error("Failed to write script file", {logx::String("path", path), logx::Error(cause)});
    return Wrap("failed to write script file: ", cause);
  };
  auto bad_status = [&](long code) {
    Log().Refused("Failed to download script",
                  {logx::String("url", url), logx::Int("statusCode", code)});
    return absl::UnknownError(
        absl::StrFormat("failed to download script, status code: %d (from %s)", code, shown));
  };

  // Only http and https are spoken: a URL without either scheme is refused before any request.
  if (!absl::StartsWithIgnoreCase(url, "http://") && !absl::StartsWithIgnoreCase(url, "https://")) {
    size_t colon = url.find("://");
    std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
    return request_failed(
        absl::UnknownError(absl::StrCat("unsupported protocol scheme \"", scheme, "\"")));
  }
  if (absl::Status done = ctx->Err(); !done.ok()) return request_failed(done);
  // From the stop on, no download starts.
  if (gate_ != nullptr) {
    if (!gate_->Enter()) return absl::UnavailableError(sys::kStopping);
    gate_->Leave();
  }

  absl::StatusOr<digest::Hasher> hasher = digest::Hasher::New(expected.algorithm);
  if (!hasher.ok()) return hasher.status();
  Fetch fetch(ctx, url, dir_, limits_, *std::move(hasher), channel.tls.get());
  switch (fetch.failure()) {
    case Fetch::Failure::kCreate:
      Log().Error("Failed to create script file",
                  {logx::String("path", path), logx::Error(fetch.cause())});
      return Wrap("failed to create script file: ", fetch.cause());
    case Fetch::Failure::kStatus:
      return bad_status(fetch.status_code());
    case Fetch::Failure::kRequest:
      return request_failed(fetch.cause());
    case Fetch::Failure::kBody:
      return write_failed(fetch.cause());
    case Fetch::Failure::kNone:
      break;
  }
  // Only the requested bytes ever replace a script, and with signatures on, only signed ones.
  if (!expected.Matches(fetch.digest())) return fetch.digest();
  std::unique_ptr<Fetch> signature;
  if (signatures_ != nullptr) {
    if (absl::Status s = FetchSignature(ctx, channel, scriptName, fetch.tmp_path(), &signature);
        !s.ok()) {
      return s;
    }
    // The signature first: a crash between the two renames leaves a pair that fails closed.
    const std::string sig_path = path + kSignatureSuffix;
    if (signature) {
      if (rename(signature->tmp_path().c_str(), sig_path.c_str()) != 0) {
        return write_failed(absl::InternalError(absl::StrCat("rename ", signature->tmp_path(), " ",
                                                             sig_path, ": ", sys::Reason(errno))));
      }
      signature->Keep();
    } else {
      unlink(sig_path.c_str());  // an unsigned script (signatures optional) has none beside it
    }
  }
  if (rename(fetch.tmp_path().c_str(), path.c_str()) != 0) {
    return write_failed(absl::InternalError(
        absl::StrCat("rename ", fetch.tmp_path(), " ", path, ": ", sys::Reason(errno))));
  }
  fetch.Keep();
  Log().Info("Script downloaded successfully",
             {logx::String("script", scriptName), logx::String("path", path)});
  return fetch.digest();
}

namespace {

// A file of at most `max` bytes, or none when it is not there.
absl::StatusOr<std::optional<std::string>> ReadIfThere(const std::string& path, size_t max) {
  absl::StatusOr<std::string> text = sys::ReadFile(path, max);
  if (text.ok()) return std::optional<std::string>(*std::move(text));
  if (text.status().code() == absl::StatusCode::kNotFound) return std::optional<std::string>();
  return text.status();
}

}  // namespace

absl::Status ScriptStore::CheckStoredSignature(const std::string& scriptName) {
  if (signatures_ == nullptr) return absl::OkStatus();
  const std::string path = ScriptPath(scriptName);
  absl::StatusOr<std::string> body = sys::ReadFile(path, limits_.max_bytes);
  if (!body.ok()) return Wrap("failed to verify script: ", body.status());
  absl::StatusOr<std::optional<std::string>> sig =
      ReadIfThere(path + kSignatureSuffix, kMaxSignatureSize);
  if (!sig.ok()) return Wrap("failed to verify script: ", sig.status());
  absl::StatusOr<std::optional<sshsig::Signer>> signer =
      signatures_->Verify(*sig, *body, scriptName);
  return signer.status();
}

absl::Status ScriptStore::FetchSignature(const ctx::CtxPtr& ctx, const DownloadChannel& channel,
                                         const std::string& scriptName,
                                         const std::string& body_path,
                                         std::unique_ptr<Fetch>* keep) {
  const std::string url = absl::StrCat(channel.base, scriptName, kSignatureSuffix);
  absl::StatusOr<digest::Hasher> hasher = digest::Hasher::New(digest::Algorithm::kMD5);
  if (!hasher.ok()) return hasher.status();
  DownloadLimits limits = limits_;
  limits.max_bytes = kMaxSignatureSize;
  auto fetch =
      std::make_unique<Fetch>(ctx, url, dir_, limits, *std::move(hasher), channel.tls.get());
  std::optional<std::string> signature;
  if (fetch->failure() == Fetch::Failure::kNone) {
    absl::StatusOr<std::string> text = sys::ReadFile(fetch->tmp_path(), kMaxSignatureSize);
    if (!text.ok()) return Wrap("failed to download script signature: ", text.status());
    signature = *std::move(text);
  } else if (fetch->failure() != Fetch::Failure::kStatus || fetch->status_code() != 404) {
    absl::Status why =
        fetch->failure() == Fetch::Failure::kStatus
            ? absl::UnknownError(absl::StrFormat("status code: %d", fetch->status_code()))
            : fetch->cause();
    Log().Refused("Failed to download script signature",
                  {logx::String("url", url), logx::Error(why)});
    return Wrap(
        absl::StrCat("failed to download script signature from ", sys::Clip(url, 512), ": "), why);
  }
  absl::StatusOr<std::string> body = sys::ReadFile(body_path, limits_.max_bytes);
  if (!body.ok()) return Wrap("failed to verify script: ", body.status());
  absl::StatusOr<std::optional<sshsig::Signer>> signer =
      signatures_->Verify(signature, *body, scriptName);
  if (!signer.ok()) return signer.status();
  if (signature) *keep = std::move(fetch);
  return absl::OkStatus();
}

}  // namespace brantix::control
