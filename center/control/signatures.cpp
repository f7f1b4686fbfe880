/*
 * Decides by its signature whether a script may run. Verify settles a script with no signature by
 * the required flag alone; otherwise it asks Current for the allowed keys, checks the script's
 * bytes against them and reports the result to the observer and the log. Current keeps the keys
 * between calls and reads their file again when its stat data differ. ReadSigners does the reading
 * for both Current and CheckFile, so a start check and a later reload apply the same rules.
 */
#include "center/control/signatures.h"

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/fs.h"

namespace brantix::control {
namespace {

// The allowed signers of `path` that may sign scripts; an error naming the file when it cannot
// be read or parsed, or holds none for the namespace.
absl::StatusOr<std::vector<sshsig::AllowedSigner>> ReadSigners(const std::string& path) {
  absl::StatusOr<std::string> text = sys::ReadFile(path, 1 << 20);
  if (!text.ok()) return text.status();
  absl::StatusOr<std::vector<sshsig::AllowedSigner>> all = sshsig::ParseAllowedSigners(*text);
  if (!all.ok())
    return absl::InvalidArgumentError(absl::StrCat(path, ": ", all.status().message()));
  std::vector<sshsig::AllowedSigner> ours;
  for (sshsig::AllowedSigner& s : *all) {
    if (s.ForNamespace(kScriptNamespace)) ours.push_back(std::move(s));
  }
  // A file without a key for scripts counts as a failure, so Current keeps the earlier keys
  // instead of taking an empty list.
  if (ours.empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat(path, ": no key may sign for the namespace \"", kScriptNamespace, "\""));
  }
  return ours;
}

absl::Status Refused(std::string_view cause) {
  return sys::KeepCode(
      absl::FailedPreconditionError(absl::StrCat("script signature: ", std::string(cause))));
}

}  // namespace

Signatures::Signatures(std::string allowed_signers, bool required, obs::Observer& observer)
    : file_(std::move(allowed_signers)), required_(required), observer_(observer) {}

absl::Status Signatures::CheckFile(const std::string& path) { return ReadSigners(path).status(); }

// Hands out a copy made under the lock, so Verify checks the signature without holding it. Until a
// first read succeeds the list is empty and each call tries the file again.
std::vector<sshsig::AllowedSigner> Signatures::Current() {
  std::lock_guard lock(mu_);
  // The stat comes before the read: if the file changes in between, seen_ holds the older data and
  // the next call reads again.
  struct stat st {};
  const bool there = stat(file_.c_str(), &st) == 0;
  if (read_ && there && st.st_ino == seen_.st_ino && st.st_dev == seen_.st_dev &&
      st.st_size == seen_.st_size && st.st_mtim.tv_sec == seen_.st_mtim.tv_sec &&
      st.st_mtim.tv_nsec == seen_.st_mtim.tv_nsec) {
    return signers_;
  }
  absl::StatusOr<std::vector<sshsig::AllowedSigner>> now = ReadSigners(file_);
  // A failed read leaves seen_ alone, so a file that still differs from it is tried again on the
  // next call.
  if (!now.ok()) {
    // The last good keys stay; the failure is told once, until it changes.
    std::string why(now.status().message());
    if (why != failing_) {
      logx::Log().Error("the allowed signers cannot be read again; the last good ones stay",
                        {logx::String("path", file_), logx::Error(now.status())});
      failing_ = why;
    }
    return signers_;
  }
  // read_ is still false on the first load, which is therefore not logged as a reload.
  if (read_) {
    logx::Log().Info(
        "allowed signers read again",
        {logx::String("path", file_), logx::Int("keys", static_cast<int64_t>(now->size()))});
  }
  signers_ = *std::move(now);
  seen_ = st;
  read_ = true;
  failing_.clear();
  return signers_;
}

absl::StatusOr<std::optional<sshsig::Signer>> Signatures::Verify(
    const std::optional<std::string>& signature, std::string_view script,
    const std::string& script_name) {
  if (!signature) {
    if (required_) {
      observer_.ScriptSignature("missing");
      logx::Log().Refused("Script signature refused",
                          {logx::String("script", script_name),
                           logx::String("cause", "no signature (" + script_name + ".sig)")});
      return Refused("no signature (" + script_name + ".sig) and signatures are required");
    }
    observer_.ScriptSignature("unsigned");
    logx::Log().Warn("Script runs without a signature", {logx::String("script", script_name)});
    // An OK result that holds no signer: a caller must look at the status and then at the
    // optional.
    return std::optional<sshsig::Signer>();
  }
  sshsig::Verdict v =
      sshsig::Verify(*signature, script, kScriptNamespace, Current(), std::time(nullptr));
  if (!v.signer) {
    observer_.ScriptSignature(sshsig::Label(v.refusal));
    logx::Log().Refused("Script signature refused",
                        {logx::String("script", script_name),
                         logx::String("cause", std::string(sshsig::Cause(v.refusal)))});
    return Refused(sshsig::Cause(v.refusal));
  }
  observer_.ScriptSignature("verified");
  // The call's closing entry names who signed what it ran.
  logx::CallNotes::Note("signer", v.signer->principals);
  logx::CallNotes::Note("signerKey", v.signer->fingerprint);
  logx::Log().Info(
      "Script signature verified",
      {logx::String("script", script_name), logx::String("signer", v.signer->principals),
       logx::String("fingerprint", v.signer->fingerprint)});
  return v.signer;
}

}  // namespace brantix::control
