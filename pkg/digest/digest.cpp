#include "pkg/digest/digest.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cerrno>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/utf8.h"

namespace brantix::digest {
namespace {

struct Known {
  const char* name;        // as the prefix writes it
  const char* fetch_name;  // as the crypto library knows it
  Algorithm algorithm;
  size_t hex_digits;
};

constexpr Known kKnown[] = {{"MD5", "MD5", Algorithm::kMD5, 32},
                            {"SHA-256", "SHA256", Algorithm::kSHA256, 64},
                            {"SHA-512", "SHA512", Algorithm::kSHA512, 128}};

const Known& Of(Algorithm algorithm) {
  for (const Known& k : kKnown) {
    if (k.algorithm == algorithm) return k;
  }
  // Reached only by a value outside the table, which has a row for every enumerator; a new
  // enumerator needs its row, or it would be treated as MD5.
  return kKnown[0];
}

// The crypto library's last error, in words, and its queue emptied.
std::string LibraryError() {
  // Takes the oldest queued error of this thread; the clear then drops the others, so that a later
  // failure does not report them.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

const char* Name(Algorithm algorithm) { return Of(algorithm).name; }

absl::StatusOr<Expected> Parse(const std::string& stated) {
  Expected e;
  // Bare values, the empty one included, are not checked at all and keep the defaults of Expected:
  // MD5, not prefixed.
  if (!absl::StartsWith(stated, "{")) {
    e.hex = stated;
    return e;
  }
  auto refuse = [&](absl::string_view why) {
    return absl::InvalidArgumentError(
        absl::StrCat("script digest \"", sys::Clip(stated, 160), "\": ", why));
  };
  size_t close = stated.find('}');
  if (close == std::string::npos) return refuse("no } after the algorithm's name");
  // For "{SHA-256}ba78..." close is 8: the name is the 7 characters from 1, the digits start at 9.
  // "{}" gives an empty name, refused below as unknown.
  const std::string name = stated.substr(1, close - 1);
  const std::string digits = stated.substr(close + 1);
  const Known* known = nullptr;
  for (const Known& k : kKnown) {
    // Compared with the written name, not the fetch name, so "{SHA256}" is unknown.
    if (absl::EqualsIgnoreCase(k.name, name)) known = &k;
  }
  if (known == nullptr) {
    return refuse(absl::StrCat("unknown algorithm \"", sys::Clip(name, 40),
                               "\" (known: SHA-256, SHA-512, MD5)"));
  }
  if (digits.size() != known->hex_digits) {
    return refuse(absl::StrCat(known->name, " takes ", known->hex_digits,
                               " hexadecimal digits, got ", digits.size()));
  }
  for (char c : digits) {
    if (!absl::ascii_isxdigit(static_cast<unsigned char>(c))) {
      return refuse("holds a character that is not a hexadecimal digit");
    }
  }
  e.algorithm = known->algorithm;
  e.hex = absl::AsciiStrToLower(digits);
  e.prefixed = true;
  return e;
}

absl::StatusOr<Hasher> Hasher::New(Algorithm algorithm) {
  const Known& k = Of(algorithm);
  // Fetched by name, so that a provider's refusal (FIPS mode and MD5) is seen here rather than
  // as a digest of nothing later.
  EVP_MD* md = EVP_MD_fetch(nullptr, k.fetch_name, nullptr);
  EVP_MD_CTX* ctx = md == nullptr ? nullptr : EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  // The initialised context holds its own reference to the algorithm, so this one can go; null is
  // accepted here and by EVP_MD_CTX_free below.
  EVP_MD_free(md);
  if (!ok) {
    EVP_MD_CTX_free(ctx);
    return absl::FailedPreconditionError(
        absl::StrCat("the crypto library of this host refuses ", k.name,
                     algorithm == Algorithm::kMD5
                         ? " (as in FIPS mode); state the digest as {SHA-256}HEX instead"
                         : "",
                     ": ", LibraryError()));
  }
  return Hasher(ctx);
}

void Hasher::Update(const void* data, size_t len) { EVP_DigestUpdate(ctx_.get(), data, len); }

// Call once, after the last Update: finalising ends the computation, and the context is not set up
// again.
std::string Hasher::HexFinal() {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), bytes, &len);
  return Hex(bytes, len);
}

std::string Hex(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size_t{2} * len);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

absl::StatusOr<std::string> File(const std::string& path, Algorithm algorithm) {
  sys::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sys::PathError("open", path, errno);
  absl::StatusOr<Hasher> hasher = Hasher::New(algorithm);
  if (!hasher.ok()) return hasher.status();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    // A signal interrupted the read before any data arrived, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::PathError("read", path, errno);
    if (n == 0) break;
    // Only the n bytes just read are hashed; a short read is normal and does not end the loop,
    // only 0 does.
    hasher->Update(buf, static_cast<size_t>(n));
  }
  return hasher->HexFinal();
}

}  // namespace brantix::digest
