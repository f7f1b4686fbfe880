/*
 * Checks a detached SSH signature: it unpacks the armored text, finds the signing key among the
 * allowed signers, and has OpenSSL verify the signature with it. Verify drives the work: Base64
 * turns the armor into a binary blob, Reader cuts the blob into fields, and SignatureHolds turns
 * those into OpenSSL calls with the key KeyOf builds. The fields are views into the decoded blob,
 * which must outlive them. Checks run from format through namespace and signer to the
 * cryptography, and the first to fail decides the Refusal. A Verdict starts as kGarbled with no
 * signer, so format failures simply return it.
 */
#include "pkg/sshsig/sshsig.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "pkg/sshsig/detail.h"

namespace brantix::sshsig {
namespace detail {

// Moves the edges of the view without copying, so the result lives only as long as the caller's
// text. Text of blanks alone comes back empty.
std::string_view Strip(std::string_view s) {
  while (!s.empty() && absl::ascii_isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && absl::ascii_isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and empty input gives one empty piece, never
// an empty vector. The pieces are views into `s`.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    size_t next = s.find(sep, at);
    out.push_back(
        s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

// Standard base64, padding optional, no blanks inside (the caller takes them out).
std::optional<std::string> Base64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Each character adds 6 bits at the low end, and a byte leaves from the top of the `bits`
    // still pending. Bits already written are not cleared: they drift up out of the 32-bit value,
    // and the 0xff mask hides them. Three characters make 18 bits, so two bytes go out and 2 bits
    // stay.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bits >= 6) return std::nullopt;  // a lone character cannot end the text
  return out;
}

}  // namespace detail

namespace {

using detail::Base64;
using detail::Split;
using detail::Strip;

constexpr std::string_view kMagic = "SSHSIG";
constexpr std::string_view kBegin = "-----BEGIN SSH SIGNATURE-----";
constexpr std::string_view kEnd = "-----END SSH SIGNATURE-----";

// Reads SSH wire form (RFC 4251): big-endian uint32, and strings with their uint32 length.
class Reader {
 public:
  explicit Reader(std::string_view data) : rest_(data) {}
  bool U32(uint32_t* v) {
    if (rest_.size() < 4) return false;
    *v = (uint32_t{static_cast<unsigned char>(rest_[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(rest_[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(rest_[2])} << 8) |
         uint32_t{static_cast<unsigned char>(rest_[3])};
    rest_.remove_prefix(4);
    return true;
  }
  // Takes the length, then that many bytes: 00 00 00 03 61 62 63 reads as "abc". When the length
  // runs past the end, its four bytes are already consumed, so a caller must give up after a
  // false.
  bool String(std::string_view* s) {
    uint32_t n = 0;
    if (!U32(&n) || rest_.size() < n) return false;
    *s = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  bool Raw(size_t n, std::string_view* s) {
    if (rest_.size() < n) return false;
    *s = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  // Asked after the last field, so that leftover bytes make a blob count as malformed.
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The inverse of Reader::String: "file" goes out as 00 00 00 04 and its four bytes. An empty
// string still writes its zero length, as the signed bytes must match the signer's exactly.
void PutString(std::string& out, std::string_view s) {
  const auto n = static_cast<uint32_t>(s.size());
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(s);
}

using detail::Pkey;

// An EVP key from fields given to OpenSSL as parameters of `type` ("EC", "RSA").
Pkey FromParams(const char* type, const std::function<bool(OSSL_PARAM_BLD*)>& fill) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr) return nullptr;
  Pkey key;
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* raw = nullptr;
  // The chain stops at the first step that fails. Pointers not reached stay null, which the free
  // functions below accept, so one cleanup serves every outcome. The builder keeps pointers to
  // what `fill` pushes, so those values must stay alive until OSSL_PARAM_BLD_to_param has copied
  // them.
  if (fill(bld) && (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr)) != nullptr &&
      EVP_PKEY_fromdata_init(ctx) == 1 &&
      EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_PUBLIC_KEY, params) == 1) {
    key.reset(raw);
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

}  // namespace

namespace detail {

// The key a blob in SSH wire form holds, with its type; null when it is none of ours.
Pkey KeyOf(std::string_view blob, std::string* type) {
  // `*type` is set as soon as the type string reads, before the key is checked, so callers must go
  // by the returned key to learn whether decoding succeeded.
  Reader r(blob);
  std::string_view t;
  if (!r.String(&t)) return nullptr;
  *type = std::string(t);
  if (t == "ssh-ed25519") {
    std::string_view pk;
    if (!r.String(&pk) || pk.size() != 32 || !r.done()) return nullptr;
    return Pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pk.data()), pk.size()));
  }
  if (t == "ecdsa-sha2-nistp256") {
    std::string_view curve, q;
    if (!r.String(&curve) || curve != "nistp256" || !r.String(&q) || !r.done()) return nullptr;
    return FromParams("EC", [&](OSSL_PARAM_BLD* b) {
      // OpenSSL calls the curve prime256v1 that SSH calls nistp256.
      return OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
             OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size()) == 1;
    });
  }
  if (t == "ssh-rsa") {
    std::string_view e, n;
    // The size is in wire bytes, where a positive number with its top bit set gets a leading zero:
    // a 2048-bit modulus takes 257 bytes, a 1024-bit one 129, which is refused.
    if (!r.String(&e) || !r.String(&n) || !r.done() || n.size() < 256) return nullptr;  // 2048+
    BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()),
                             static_cast<int>(e.size()), nullptr);
    BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                             static_cast<int>(n.size()), nullptr);
    Pkey key;
    if (bn_e != nullptr && bn_n != nullptr) {
      key = FromParams("RSA", [&](OSSL_PARAM_BLD* b) {
        return OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
               OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1;
      });
    }
    BN_free(bn_e);
    BN_free(bn_n);
    return key;
  }
  return nullptr;
}

}  // namespace detail

namespace {

using detail::KeyOf;

// `md` is null for Ed25519, which does its own hashing and needs this one-shot call. Results are
// compared with 1 because OpenSSL can report an error as a negative number, which would count as
// true.
bool DigestVerify(EVP_PKEY* key, const EVP_MD* md, std::string_view sig, std::string_view data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Whether `signature` (an SSH signature blob) is `key`'s over `data`.
bool SignatureHolds(std::string_view key_blob, std::string_view signature, std::string_view data) {
  std::string key_type;
  Pkey key = KeyOf(key_blob, &key_type);
  if (!key) return false;
  Reader r(signature);
  std::string_view sig_type, sig;
  if (!r.String(&sig_type) || !r.String(&sig) || !r.done()) return false;
  if (key_type == "ssh-ed25519") {
    return sig_type == "ssh-ed25519" && sig.size() == 64 &&
           DigestVerify(key.get(), nullptr, sig, data);
  }
  if (key_type == "ecdsa-sha2-nistp256") {
    if (sig_type != key_type) return false;
    // SSH carries r and s as two length-prefixed numbers, while OpenSSL verifies the DER form, so
    // they are read as big numbers and encoded again.
    Reader rs(sig);
    std::string_view r_bytes, s_bytes;
    if (!rs.String(&r_bytes) || !rs.String(&s_bytes) || !rs.done()) return false;
    ECDSA_SIG* es = ECDSA_SIG_new();
    BIGNUM* br = BN_bin2bn(reinterpret_cast<const unsigned char*>(r_bytes.data()),
                           static_cast<int>(r_bytes.size()), nullptr);
    BIGNUM* bs = BN_bin2bn(reinterpret_cast<const unsigned char*>(s_bytes.data()),
                           static_cast<int>(s_bytes.size()), nullptr);
    bool ok = false;
    if (es != nullptr && br != nullptr && bs != nullptr && ECDSA_SIG_set0(es, br, bs) == 1) {
      br = bs = nullptr;  // the signature owns them now
      unsigned char* der = nullptr;
      int len = i2d_ECDSA_SIG(es, &der);
      if (len > 0) {
        ok = DigestVerify(key.get(), EVP_sha256(),
                          std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)),
                          data);
      }
      OPENSSL_free(der);
    }
    // Null once ECDSA_SIG_set0 has taken the numbers over, still owned here when it failed or was
    // not reached. Without the reset above they would be freed twice.
    BN_free(br);
    BN_free(bs);
    ECDSA_SIG_free(es);
    return ok;
  }
  if (key_type == "ssh-rsa") {
    // An "ssh-rsa" key says nothing of the hash; the signature's own type picks it.
    const EVP_MD* md = sig_type == "rsa-sha2-512"   ? EVP_sha512()
                       : sig_type == "rsa-sha2-256" ? EVP_sha256()
                                                    : nullptr;  // SHA-1 signatures: no
    return md != nullptr && DigestVerify(key.get(), md, sig, data);
  }
  return false;
}

std::optional<std::string> Hash(std::string_view algorithm, std::string_view message) {
  const EVP_MD* md = algorithm == "sha512"   ? EVP_sha512()
                     : algorithm == "sha256" ? EVP_sha256()
                                             : nullptr;
  if (md == nullptr) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(message.data(), message.size(), out, &len, md, nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string_view Cause(Refusal r) {
  // With no default case, a compiler that checks enum switches can point out a Refusal added
  // without its words.
  switch (r) {
    case Refusal::kGarbled:
      return "not an SSH signature (cut short or garbled)";
    case Refusal::kNamespace:
      return "made for another namespace";
    case Refusal::kNotAllowed:
      return "not made by an allowed signer";
    case Refusal::kNotValidNow:
      return "the signer's key is not valid now (valid-after/valid-before)";
    case Refusal::kOtherBytes:
      return "made over other bytes than the script's";
  }
  return "refused";
}

std::string_view Label(Refusal r) {
  switch (r) {
    case Refusal::kGarbled:
      return "garbled";
    case Refusal::kNamespace:
      return "other_namespace";
    case Refusal::kNotAllowed:
      return "not_allowed";
    case Refusal::kNotValidNow:
      return "not_valid_now";
    case Refusal::kOtherBytes:
      return "other_bytes";
  }
  return "refused";
}

std::string Fingerprint(std::string_view key_blob) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(key_blob.data(), key_blob.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char encoded[64];
  // 32 bytes encode to 44 characters, the last one "=", plus the zero byte EVP_EncodeBlock writes,
  // so 64 is enough; 43 characters remain after trimming.
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(len));
  std::string out(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return "SHA256:" + out;
}

Verdict Verify(std::string_view armored, std::string_view message, std::string_view ns,
               const std::vector<AllowedSigner>& allowed, std::time_t now) {
  Verdict v;
  // The armor: the header, base64 lines, the footer.
  std::string_view text = Strip(armored);
  if (!text.starts_with(kBegin) || !text.ends_with(kEnd)) return v;
  text = text.substr(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
  std::string base64;
  for (char c : text) {
    if (!absl::ascii_isspace(static_cast<unsigned char>(c))) base64.push_back(c);
  }
  std::optional<std::string> blob = Base64(base64);
  if (!blob) return v;
  Reader r(*blob);
  std::string_view magic, key, sig_ns, reserved, hash_alg, signature;
  uint32_t version = 0;
  if (!r.Raw(kMagic.size(), &magic) || magic != kMagic || !r.U32(&version) || version != 1 ||
      !r.String(&key) || !r.String(&sig_ns) || !r.String(&reserved) || !r.String(&hash_alg) ||
      !r.String(&signature) || !r.done()) {
    return v;
  }
  std::optional<std::string> digest = Hash(hash_alg, message);
  if (!digest) return v;
  if (sig_ns != ns) {
    v.refusal = Refusal::kNamespace;
    return v;
  }
  const AllowedSigner* found = nullptr;
  bool known = false;
  for (const AllowedSigner& s : allowed) {
    // A key listed for other namespaces only is passed over before `known` is set, so it ends as
    // kNotAllowed.
    if (s.key_blob != key || !s.ForNamespace(ns)) continue;
    known = true;
    // Both limits are inclusive. A line outside its time does not end the search: the same key may
    // stand on a later line that is valid now, and `known` keeps the kNotValidNow answer ready.
    if ((s.valid_after && now < *s.valid_after) || (s.valid_before && now > *s.valid_before)) {
      continue;
    }
    found = &s;
    break;
  }
  if (found == nullptr) {
    v.refusal = known ? Refusal::kNotValidNow : Refusal::kNotAllowed;
    return v;
  }
  // Rebuilds what the signer signed: the bare magic, then namespace, reserved field, hash name and
  // message digest as length-prefixed strings. The version and the key are not part of it.
  std::string signed_data(kMagic);
  PutString(signed_data, sig_ns);
  PutString(signed_data, reserved);
  PutString(signed_data, hash_alg);
  PutString(signed_data, *digest);
  if (!SignatureHolds(key, signature, signed_data)) {
    // The signer is already accepted here, so a signature field that is malformed inside also ends
    // as kOtherBytes, not as kGarbled.
    v.refusal = Refusal::kOtherBytes;
    return v;
  }
  v.signer = Signer{found->principals, Fingerprint(key)};
  return v;
}

}  // namespace brantix::sshsig
