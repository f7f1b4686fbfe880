/*
 * Reads a certificate chain with its private key, and a CA bundle, from PEM files, and returns
 * their text with the subject and expiry of the first certificate in each. Load drives the work:
 * each file is read under a size cap and parsed by OpenSSL, but the parsed objects serve only for
 * checks and details and are freed on return. The first failure ends the load, and its message
 * names the section, key and path concerned. The parsers empty OpenSSL's per-thread error queue
 * first, so that an older error is not taken for their own.
 */
#include "pkg/tlsx/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/fs.h"

namespace brantix::tlsx {
namespace {

constexpr size_t kMaxPemSize = 1 << 20;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The BIO reads the caller's bytes in place, so the text must outlive it.
BioPtr MemBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The reason of OpenSSL's latest error, and the error queue emptied.
std::string OpenSslReason() {
  unsigned long e = ERR_peek_last_error();
  const char* reason = ERR_reason_error_string(e);
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

// Every certificate of a PEM text, or why it does not parse. Blocks of other kinds are passed
// over.
absl::StatusOr<std::vector<X509Ptr>> ParseCertificates(std::string_view pem) {
  ERR_clear_error();
  BioPtr bio = MemBio(pem);
  std::vector<X509Ptr> certs;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
  // The loop stops on null both at the end of the text and at a damaged block, and only the queued
  // error tells them apart. Two good certificates followed by a damaged third therefore fail as a
  // whole.
  unsigned long e = ERR_peek_last_error();
  if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
    ERR_clear_error();  // the end of the text
  } else if (e != 0) {
    return absl::InvalidArgumentError(absl::StrCat("bad PEM certificate: ", OpenSslReason()));
  }
  if (certs.empty()) return absl::InvalidArgumentError("no PEM certificate found");
  return certs;
}

// Never asks for a pass phrase: an encrypted key cannot be read.
int NoPassphrase(char*, int, int, void*) { return 0; }

absl::StatusOr<KeyPtr> ParseKey(std::string_view pem) {
  ERR_clear_error();
  BioPtr bio = MemBio(pem);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (key == nullptr) {
    // One message stands for a missing, damaged or encrypted key, so OpenSSL's own reason is
    // dropped.
    ERR_clear_error();
    return absl::InvalidArgumentError("no unencrypted PEM private key found");
  }
  return key;
}

CertInfo Info(X509* x) {
  CertInfo info;
  BioPtr out(BIO_new(BIO_s_mem()));
  // This form lists the parts of the name in reverse: a subject stored as O=x, CN=y reads
  // "CN=y,O=x".
  X509_NAME_print_ex(out.get(), X509_get_subject_name(x), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  // The bytes belong to the BIO and go with it, hence the copy.
  info.subject.assign(data, n > 0 ? static_cast<size_t>(n) : 0);
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm) == 1) {
    // The broken-down time is in UTC, so timegm is needed; mktime would shift it by the local time
    // zone.
    info.not_after = SystemClock::from_time_t(timegm(&tm));
  }
  return info;
}

std::string Named(absl::string_view section, absl::string_view key, const std::string& path) {
  return absl::StrCat("[", section, "] ", key, " \"", path, "\"");
}

absl::StatusOr<std::string> ReadPem(absl::string_view section, absl::string_view key,
                                    const std::string& path) {
  absl::StatusOr<std::string> text = sys::ReadFile(path, kMaxPemSize);
  if (!text.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat(Named(section, key, path), ": ", text.status().message()));
  }
  return text;
}

// A file of certificates (a chain or a bundle): its text and its first certificate.
struct CertFile {
  std::string text;
  // In a server or client chain this is the leaf, the certificate that the private key must match.
  X509Ptr first;
};

absl::StatusOr<CertFile> ReadCertificates(absl::string_view section, absl::string_view key,
                                          const std::string& path) {
  absl::StatusOr<std::string> text = ReadPem(section, key, path);
  if (!text.ok()) return text.status();
  absl::StatusOr<std::vector<X509Ptr>> certs = ParseCertificates(*text);
  if (!certs.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat(Named(section, key, path), ": ", certs.status().message()));
  }
  // ParseCertificates fails rather than return an empty list, so there is a first certificate to
  // take.
  return CertFile{*std::move(text), std::move(certs->front())};
}

// A private key is for its owner only, the way OpenSSH treats its keys.
absl::Status CheckKeyMode(absl::string_view section, absl::string_view key,
                          const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the permissions judged are those of the target file.
  if (stat(path.c_str(), &st) != 0) {
    return absl::InvalidArgumentError(
        absl::StrCat(Named(section, key, path), ": stat ", path, ": ", std::strerror(errno)));
  }
  // Any of the six group and other bits is enough to refuse: 0600 and 0400 pass, 0640 does not.
  if ((st.st_mode & 077) != 0) {
    return absl::PermissionDeniedError(absl::StrFormat(
        "%s: permissions %04o are too open: a private key must not be accessible by group or "
        "others (chmod 600)",
        Named(section, key, path), st.st_mode & 07777));
  }
  return absl::OkStatus();
}

}  // namespace

std::string Utc(SystemClock::time_point t) {
  return logx::FormatTime(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

absl::StatusOr<Material> Load(const Files& f) {
  Material m;
  // The key file is looked at only along with a certificate; with neither a certificate nor a CA
  // named, the result is a default Material.
  if (!f.cert.empty()) {
    absl::StatusOr<CertFile> chain = ReadCertificates(f.section, f.cert_key, f.cert);
    if (!chain.ok()) return chain.status();
    // The mode is checked before the content, so a key open to others is refused without being
    // read.
    if (absl::Status s = CheckKeyMode(f.section, f.key_key, f.key); !s.ok()) return s;
    absl::StatusOr<std::string> key = ReadPem(f.section, f.key_key, f.key);
    if (!key.ok()) return key.status();
    absl::StatusOr<KeyPtr> pkey = ParseKey(*key);
    if (!pkey.ok()) {
      return absl::InvalidArgumentError(
          absl::StrCat(Named(f.section, f.key_key, f.key), ": ", pkey.status().message()));
    }
    // Compares the public half held in the certificate with the private key, so that a mixed-up
    // pair fails here and not in a later handshake.
    if (X509_check_private_key(chain->first.get(), pkey->get()) != 1) {
      ERR_clear_error();
      return absl::InvalidArgumentError(absl::StrCat(Named(f.section, f.key_key, f.key),
                                                     " does not match ",
                                                     Named(f.section, f.cert_key, f.cert)));
    }
    m.cert_info = Info(chain->first.get());
    m.cert = std::move(chain->text);
    m.key = *std::move(key);
  }
  if (!f.ca.empty()) {
    absl::StatusOr<CertFile> bundle = ReadCertificates(f.section, f.ca_key, f.ca);
    if (!bundle.ok()) return bundle.status();
    m.ca_info = Info(bundle->first.get());
    m.ca = std::move(bundle->text);
  }
  return m;
}

}  // namespace brantix::tlsx
