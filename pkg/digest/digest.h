#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "absl/status/statusor.h"

namespace brantix::digest {

enum class Algorithm { kMD5, kSHA256, kSHA512 };

// "MD5", "SHA-256", "SHA-512".
const char* Name(Algorithm algorithm);

// The digest a request states a file must have. A bare value is MD5 and is compared byte for
// byte, as written (an upper-case or padded value never matches). A value with its algorithm in
// front, `{SHA-256}HEX`, `{SHA-512}HEX` or `{MD5}HEX` (the name in any letter case, the digits in
// either case), is checked when it is read: the algorithm must be known and the digits must be as
// many as it gives.
struct Expected {
  Algorithm algorithm = Algorithm::kMD5;
  std::string hex;  // lower case for a prefixed value; as written for a bare one
  bool prefixed = false;

  bool Matches(const std::string& computed_hex) const { return computed_hex == hex; }
};

// Reads a stated digest. An unknown algorithm, a wrong number of digits or a digit that is not
// hexadecimal in a prefixed value: INVALID_ARGUMENT naming the problem.
absl::StatusOr<Expected> Parse(const std::string& stated);

// One digest being computed. The crypto library may refuse an algorithm (a host in FIPS mode
// refuses MD5): New then fails with FAILED_PRECONDITION saying so.
class Hasher {
 public:
  static absl::StatusOr<Hasher> New(Algorithm algorithm);

  void Update(const void* data, size_t len);
  // The digest as lower-case hexadecimal characters; the Hasher is done.
  std::string HexFinal();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  explicit Hasher(EVP_MD_CTX* ctx) : ctx_(ctx) {}
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The digest of the whole file at `path`, streamed, as lower-case hexadecimal characters;
// failures read "open PATH: reason" or "read PATH: reason", or are the refusal of New.
absl::StatusOr<std::string> File(const std::string& path, Algorithm algorithm);

// MD5 of the whole file at `path`, as File gives it.
inline absl::StatusOr<std::string> FileMD5(const std::string& path) {
  return File(path, Algorithm::kMD5);
}

// A digest's bytes as lower-case hexadecimal characters.
std::string Hex(const unsigned char* digest, unsigned int len);

}  // namespace brantix::digest
