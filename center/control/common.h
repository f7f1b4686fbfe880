#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "center/control/fetch.h"
#include "center/control/name_lock.h"
#include "center/control/signatures.h"
#include "pkg/ctx/context.h"
#include "pkg/digest/digest.h"
#include "pkg/obs/obs.h"
#include "pkg/sys/start_gate.h"

namespace brantix::control {

// The provisioning scripts: plain executable files in one directory, each checked against the
// digest a request states (MD5, or the algorithm it names: see digest::Parse) and fetched from the
// download server when missing or different.
// The files are the whole state; the digest is recomputed on every validation.
//
// A script is replaced only while no call runs it: calls hold their script shared from validation
// until the program has ended (an interpreter reads its script by path after exec, so letting go
// at the start would let a download slip in between), and a download takes it exclusively.
// Downloads land in a temporary file that is renamed over the script only when the body has the
// requested digest, so a failed or wrong download leaves the old script byte for byte in place.
//
class ScriptStore {
 public:
  // `channel` gives the configured download prefix and TLS material; it is asked at every
  // download. Temporary files that an earlier process left in `scripts_dir` are removed here.
  // Once `gate` (if any) is closed, no download starts: UNAVAILABLE "the agent is stopping".
  // With `signatures`, every script must also carry its publisher's signature (NAME.sig,
  // fetched beside it and kept beside it), checked when it is downloaded and before every run.
  ScriptStore(std::string scripts_dir, std::function<DownloadChannel()> channel,
              DownloadLimits limits = {}, obs::Observer& observer = obs::NoObserver(),
              sys::StartGate* gate = nullptr, Signatures* signatures = nullptr);

  // A script held valid: while it lives, no download replaces the script.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept { *this = std::move(other); }
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { Release(); }
    void Release();

   private:
    friend class ScriptStore;
    ScriptStore* store_ = nullptr;
    std::string name_;
    bool exclusive_ = false;
  };

  // Validates `scriptName` against the stated digest `expectedMD5` (downloading it as
  // ensureValidScript does) and holds it valid. Waiting for other calls to let go is bounded by
  // `ctx`. A name that is not a plain file name or a digest that cannot be read: INVALID_ARGUMENT;
  // an algorithm the crypto library refuses: FAILED_PRECONDITION saying so; both before anything
  // is read or fetched.
  absl::StatusOr<Lease> Checkout(const ctx::CtxPtr& ctx, const std::string& scriptName,
                                 const std::string& expectedMD5);

  // Makes sure that `scriptName` is present with the digest `expected`, downloading it (at most
  // twice) when it is missing or differs. Call with the name held exclusively. `installed` (when
  // given) says whether a download put the script (and its checked signature) in place.
  absl::Status ensureValidScript(const ctx::CtxPtr& ctx, const std::string& scriptName,
                                 const digest::Expected& expected, bool* installed = nullptr);

  std::string ScriptPath(const std::string& scriptName) const { return dir_ + "/" + scriptName; }

  // Calls waiting to replace `scriptName` while others hold it (for tests).
  int WaitingToReplace(const std::string& scriptName);

  // Fetches the script into a temporary file, hashing it on the way, and gives the body's digest.
  // When that is `expected` the body has replaced the script; otherwise the script is left as it
  // was.
  absl::StatusOr<std::string> downloadScript(const ctx::CtxPtr& ctx, const std::string& scriptName,
                                             const digest::Expected& expected);

 private:
  // A verified script without its owner's run bit gets the mode a new script gets (0755 less
  // the file-creation mask), with an entry saying so.
  absl::Status EnsureRunnable(const std::string& path, const std::string& scriptName);
  // The stored script's signature holds (with signatures on).
  absl::Status CheckStoredSignature(const std::string& scriptName);
  // Fetches NAME.sig (none: the server has none) and checks it over the downloaded body at
  // `body_path`; on success `*keep` holds the signature's temporary file, to be put beside the
  // script.
  absl::Status FetchSignature(const ctx::CtxPtr& ctx, const DownloadChannel& channel,
                              const std::string& scriptName, const std::string& body_path,
                              std::unique_ptr<Fetch>* keep);

  const std::string dir_;
  const std::function<DownloadChannel()> channel_;
  const DownloadLimits limits_;
  obs::Observer& observer_;
  sys::StartGate* const gate_;
  Signatures* const signatures_;
  NameLocks locks_;
};

// Refuses anything but a plain file name: empty, ".", "..", or holding "/" or NUL.
absl::Status CheckScriptName(const std::string& scriptName);

// Whether the file's digest is `expected`; an error when none was computed.
absl::StatusOr<bool> verifyScript(const std::string& scriptPath, const digest::Expected& expected);

// MD5 of the whole file, streamed, as 32 lower-case hexadecimal characters.
absl::StatusOr<std::string> calculateMD5(const std::string& filePath);

}  // namespace brantix::control
