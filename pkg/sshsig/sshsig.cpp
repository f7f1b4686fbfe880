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

namespace brantix::sshsig {
namespace {

std::string_view Strip(std::string_view s) {
  while (!s.empty() && absl::ascii_isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && absl::ascii_isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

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
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

void PutString(std::string& out, std::string_view s) {
  const auto n = static_cast<uint32_t>(s.size());
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(s);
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

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An EVP key from fields given to OpenSSL as parameters of `type` ("EC", "RSA").
Pkey FromParams(const char* type, const std::function<bool(OSSL_PARAM_BLD*)>& fill) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr) return nullptr;
  Pkey key;
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* raw = nullptr;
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

// The key a blob in SSH wire form holds, with its type; null when it is none of ours.
Pkey KeyOf(std::string_view blob, std::string* type) {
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
      return OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
             OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size()) == 1;
    });
  }
  if (t == "ssh-rsa") {
    std::string_view e, n;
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
    BN_free(br);
    BN_free(bs);
    ECDSA_SIG_free(es);
    return ok;
  }
  if (key_type == "ssh-rsa") {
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

// YYYYMMDD[HHMM[SS]][Z]: local time, or UTC with the Z.
std::optional<std::time_t> Timestamp(std::string_view text) {
  bool utc = text.ends_with('Z') || text.ends_with('z');
  if (utc) text.remove_suffix(1);
  if (text.size() != 8 && text.size() != 12 && text.size() != 14) return std::nullopt;
  for (char c : text) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(text.substr(at, n))); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  if (text.size() >= 12) {
    tm.tm_hour = num(8, 2);
    tm.tm_min = num(10, 2);
  }
  if (text.size() == 14) tm.tm_sec = num(12, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  tm.tm_isdst = -1;
  std::time_t t = utc ? timegm(&tm) : mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

bool KnownKeyType(std::string_view t) {
  return t == "ssh-ed25519" || t == "ecdsa-sha2-nistp256" || t == "ssh-rsa";
}

// The options of a line, comma-separated, values in double quotes (which may hold commas).
absl::Status ParseOptions(std::string_view text, AllowedSigner* out) {
  std::vector<std::string> options;
  std::string current;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      options.push_back(std::move(current));
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  if (quoted) return absl::InvalidArgumentError("an option's quotes are not closed");
  options.push_back(std::move(current));
  for (const std::string& option : options) {
    size_t eq = option.find('=');
    std::string name = absl::AsciiStrToLower(option.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : option.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (name == "namespaces" && eq != std::string::npos) {
      for (std::string_view ns : Split(value, ',')) {
        if (!ns.empty()) out->namespaces.emplace_back(ns);
      }
    } else if ((name == "valid-after" || name == "valid-before") && eq != std::string::npos) {
      std::optional<std::time_t> t = Timestamp(value);
      if (!t) return absl::InvalidArgumentError(absl::StrCat(name, " \"", value, "\" is no time"));
      (name == "valid-after" ? out->valid_after : out->valid_before) = t;
    } else if (name == "cert-authority") {
      return absl::InvalidArgumentError("certificate authorities are not taken");
    } else {
      return absl::InvalidArgumentError(absl::StrCat("unknown option \"", option, "\""));
    }
  }
  return absl::OkStatus();
}

}  // namespace

bool AllowedSigner::ForNamespace(std::string_view ns) const {
  if (namespaces.empty()) return true;
  for (const std::string& n : namespaces) {
    if (n == ns) return true;
  }
  return false;
}

absl::StatusOr<std::vector<AllowedSigner>> ParseAllowedSigners(std::string_view text) {
  std::vector<AllowedSigner> out;
  int number = 0;
  for (std::string_view line : Split(text, '\n')) {
    ++number;
    line = Strip(line);
    if (line.empty() || line[0] == '#') continue;
    auto fail = [&](std::string_view why) {
      return absl::InvalidArgumentError(absl::StrCat("line ", number, ": ", std::string(why)));
    };
    // Fields are separated by blanks; an options field may hold blanks inside quotes.
    std::vector<std::string> fields;
    std::string current;
    bool quoted = false;
    for (char c : line) {
      if (c == '"') quoted = !quoted;
      if ((c == ' ' || c == '\t') && !quoted) {
        if (!current.empty()) fields.push_back(std::move(current));
        current.clear();
        continue;
      }
      current.push_back(c);
    }
    if (!current.empty()) fields.push_back(std::move(current));
    AllowedSigner s;
    s.line = number;
    s.principals = fields[0];
    size_t at = 1;
    // Options are name=value pairs (or cert-authority); anything else stands for the key type.
    if (at < fields.size() && !KnownKeyType(fields[at]) &&
        (fields[at].find('=') != std::string::npos ||
         absl::AsciiStrToLower(fields[at]).starts_with("cert-authority"))) {
      if (absl::Status o = ParseOptions(fields[at], &s); !o.ok())
        return fail(std::string(o.message()));
      ++at;
    }
    if (at + 1 >= fields.size()) return fail("no key (PRINCIPALS [OPTIONS] KEYTYPE BASE64)");
    s.key_type = fields[at];
    if (!KnownKeyType(s.key_type)) {
      return fail(absl::StrCat("key type \"", s.key_type,
                               "\" is none of ssh-ed25519, ecdsa-sha2-nistp256, ssh-rsa"));
    }
    std::optional<std::string> blob = Base64(fields[at + 1]);
    std::string type;
    if (!blob || !KeyOf(*blob, &type) || type != s.key_type) {
      return fail("the key does not decode");
    }
    s.key_blob = *std::move(blob);
    out.push_back(std::move(s));
  }
  return out;
}

std::string_view Cause(Refusal r) {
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
    if (s.key_blob != key || !s.ForNamespace(ns)) continue;
    known = true;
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
  std::string signed_data(kMagic);
  PutString(signed_data, sig_ns);
  PutString(signed_data, reserved);
  PutString(signed_data, hash_alg);
  PutString(signed_data, *digest);
  if (!SignatureHolds(key, signature, signed_data)) {
    v.refusal = Refusal::kOtherBytes;
    return v;
  }
  v.signer = Signer{found->principals, Fingerprint(key)};
  return v;
}

}  // namespace brantix::sshsig
