#pragma once
// What the signature and the allowed-signers file share: text splitting, base64 and the keys of
// SSH wire form. Not for use outside this folder.

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brantix::sshsig::detail {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// `s` without blanks at either end.
std::string_view Strip(std::string_view s);
// The parts of `s` between each `sep` (one part more than there are separators).
std::vector<std::string_view> Split(std::string_view s, char sep);
// Standard base64, padding optional, no blanks inside (the caller takes them out).
std::optional<std::string> Base64(std::string_view in);
// The key a blob in SSH wire form holds, with its type; null when it is none of ours.
Pkey KeyOf(std::string_view blob, std::string* type);

}  // namespace brantix::sshsig::detail
