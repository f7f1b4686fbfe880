#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace brantix::control {

// The provisioning scripts: plain executable files in one directory, each checked against the
// MD5 digest a request states and fetched from the download server when missing or different.
// The files are the whole state; the digest is recomputed on every validation.
//
// Downloads land in a temporary file in the script directory that is renamed over the script,
// so a script being read or run keeps its content and a failed download leaves the old one.
// A lock per script name, held from validation until the script has been started, makes a
// request run exactly the bytes it verified.
class ScriptStore {
 public:
  // `download_base` gives the configured download prefix; it is asked at every download.
  ScriptStore(std::string scripts_dir, std::function<std::string()> download_base);

  // The per-name lock; ensureValidScript and the start of the script run under it.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = default;
    ~Lease() { Release(); }
    void Release();

   private:
    friend class ScriptStore;
    ScriptStore* store_ = nullptr;
    std::string name_;
    std::shared_ptr<std::mutex> mu_;
  };
  Lease Acquire(const std::string& scriptName);

  // Makes sure that `scriptName` is present with the digest `expectedMD5`, downloading it (at
  // most twice) when it is missing or differs. Call with the name's Lease held.
  absl::Status ensureValidScript(const std::string& scriptName, const std::string& expectedMD5);

  std::string ScriptPath(const std::string& scriptName) const { return dir_ + "/" + scriptName; }

  absl::Status downloadScript(const std::string& scriptName);

 private:
  struct Entry {
    std::shared_ptr<std::mutex> mu;
    int users = 0;
  };

  const std::string dir_;
  const std::function<std::string()> download_base_;
  std::mutex locks_mu_;
  std::map<std::string, Entry> locks_ ABSL_GUARDED_BY(locks_mu_);
};

// Refuses anything but a plain file name: empty, ".", "..", or holding "/" or NUL.
absl::Status CheckScriptName(const std::string& scriptName);

// Whether the file's digest equals `expectedMD5` byte for byte; an error when none was computed.
absl::StatusOr<bool> verifyScript(const std::string& scriptPath, const std::string& expectedMD5);

// MD5 of the whole file, streamed, as 32 lower-case hexadecimal characters.
absl::StatusOr<std::string> calculateMD5(const std::string& filePath);

}  // namespace brantix::control
