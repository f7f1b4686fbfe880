#pragma once

#include <sys/stat.h>

#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/obs/obs.h"
#include "pkg/sshsig/sshsig.h"

namespace brantix::control {

// The namespace publishers sign scripts for: ssh-keygen -Y sign -n brantix-script.
inline constexpr char kScriptNamespace[] = "brantix-script";
// A script's signature is NAME.sig, beside it on the download server and in the script folder.
inline constexpr char kSignatureSuffix[] = ".sig";
// The largest signature taken (an RSA one is under 2 KiB).
inline constexpr size_t kMaxSignatureSize = size_t{64} * 1024;

// Which publishers' scripts may run: the keys of an OpenSSH allowed-signers file, for the
// namespace "brantix-script". The file is read again when it changes (by its size, time and
// inode), so a key taken out refuses its scripts from the next call on; a file that no longer
// reads keeps the last good keys, and says so once.
class Signatures {
 public:
  Signatures(std::string allowed_signers, bool required, obs::Observer& observer);

  // What -t and the start check: the file reads, parses, and holds a key for the namespace.
  static absl::Status CheckFile(const std::string& path);

  // Checks `signature` (none: the script has none) over `script` now. Gives the signer; no
  // signer (nullopt) when there is no signature and signatures are optional; otherwise
  // FAILED_PRECONDITION "script signature: CAUSE", which callers get with that code.
  absl::StatusOr<std::optional<sshsig::Signer>> Verify(const std::optional<std::string>& signature,
                                                       std::string_view script,
                                                       const std::string& script_name);

  bool required() const { return required_; }
  const std::string& file() const { return file_; }

 private:
  std::vector<sshsig::AllowedSigner> Current();

  const std::string file_;
  const bool required_;
  obs::Observer& observer_;
  std::mutex mu_;
  std::vector<sshsig::AllowedSigner> signers_;  // guarded by mu_
  struct stat seen_ {};                         // guarded by mu_: the file as last read
  bool read_ = false;                           // guarded by mu_
  std::string failing_;                         // guarded by mu_: the last error told
};

}  // namespace brantix::control
