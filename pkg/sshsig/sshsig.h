#pragma once

// Detached OpenSSH signatures ("ssh-keygen -Y sign"), checked against an "allowed signers" file:
// which publisher keys may sign for which namespace, and when.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace brantix::sshsig {

// One line of an allowed-signers file: who, for which namespaces, from when to when, which key.
struct AllowedSigner {
  std::string principals;               // as written ("release@example,ops@example")
  std::vector<std::string> namespaces;  // empty: every namespace
  std::optional<std::time_t> valid_after, valid_before;
  std::string key_type;  // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"
  std::string key_blob;  // the key in SSH wire form
  int line = 0;          // in the file, from 1
  bool ForNamespace(std::string_view ns) const;
};

// Parses the text of an allowed-signers file: "PRINCIPALS [OPTIONS] KEYTYPE BASE64 [COMMENT]"
// a line, blank lines and "#" comments skipped. Options: namespaces="a,b", valid-after= and
// valid-before= (YYYYMMDD[HHMM[SS]], local time, or UTC with a final Z). A line that cannot be
// read (an unknown option, a certificate authority, a key that does not decode) fails the whole
// file, its message naming the line.
absl::StatusOr<std::vector<AllowedSigner>> ParseAllowedSigners(std::string_view text);

// Why a signature is refused; each has its words (Cause) for messages and a short name (Label)
// for metrics.
enum class Refusal {
  kGarbled,      // not an armored SSH signature, or its blob does not decode
  kNamespace,    // made for another namespace
  kNotAllowed,   // its key is none of the allowed signers' (for this namespace)
  kNotValidNow,  // the signer's key is outside its valid-after/valid-before
  kOtherBytes,   // it does not verify over these bytes
};
std::string_view Cause(Refusal r);
std::string_view Label(Refusal r);

// Who signed: the principals of the allowed-signers line whose key made the signature, and the
// key's fingerprint as ssh-keygen -l prints it ("SHA256:...").
struct Signer {
  std::string principals;
  std::string fingerprint;
};

struct Verdict {
  std::optional<Signer> signer;  // set when it verifies
  Refusal refusal = Refusal::kGarbled;
};

// Checks an armored signature over `message` for namespace `ns` at time `now` against `allowed`:
// the SSHSIG format (version 1) over SHA-512 or SHA-256, with Ed25519, ECDSA P-256 or RSA
// (rsa-sha2-256/512) keys.
Verdict Verify(std::string_view armored, std::string_view message, std::string_view ns,
               const std::vector<AllowedSigner>& allowed, std::time_t now);

// The fingerprint of a key in SSH wire form: "SHA256:" and the unpadded base64 of its SHA-256.
std::string Fingerprint(std::string_view key_blob);

}  // namespace brantix::sshsig
