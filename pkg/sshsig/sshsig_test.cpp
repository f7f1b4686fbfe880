/*
 * Runs Verify and ParseAllowedSigners on keys and signatures made at run time in a temporary
 * directory. The first test builds one allowed-signers text with current, expired, future and
 * other-namespace keys, parses it, and uses the result for both accepted and refused signatures.
 * The second feeds the parser bad lines and checks that its message names the line, then checks a
 * quoted namespace list.
 */
#include "pkg/sshsig/sshsig.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/ssh_keys.h"
#include "testing/tempdir.h"

namespace brantix::sshsig {
namespace {

using ::testing::HasSubstr;

// Fixed so that the dates below stay on their sides of it: 20250101 has passed and 20300101 is
// still to come, whatever day the test runs.
constexpr std::time_t kNow = 1'800'000'000;  // 2027-01-15

// Signatures made by ssh-keygen, each key type and both outcomes: the signer is named with its
// fingerprint as ssh-keygen prints it; every other signature is refused with its cause.
TEST(Verify, SignaturesOfSshKeygen) {
  testing::TempDir dir;
  testing::SshKeys keys(dir);
  const std::string script = "#!/bin/sh\necho created\n";
  std::string allowed;
  // The type doubles as the key's name, by which Sign and Fingerprint find it again below. The
  // words after the key fill the line's optional comment.
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    allowed += std::string("release-") + type + "@example namespaces=\"brantix-script\" " +
               keys.Make(type, type) + " the " + type + " key\n";
  }
  std::string other = keys.Make("other", "ed25519");
  allowed += "# a comment, then a key for another namespace only\n";
  allowed += "tls@example namespaces=\"file\" " + other + "\n";
  std::string old = keys.Make("old", "ed25519");
  allowed += "old@example valid-before=\"20250101\" " + old + "\n";
  std::string future = keys.Make("future", "ed25519");
  allowed += "future@example valid-after=\"20300101Z\" " + future + "\n";
  absl::StatusOr<std::vector<AllowedSigner>> signers = ParseAllowedSigners(allowed);
  ASSERT_TRUE(signers.ok()) << signers.status();
  // Three release keys, then tls, old and future; the "#" line does not count.
  ASSERT_EQ(signers->size(), 6u);

  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    Verdict v = Verify(keys.Sign(type, script), script, "brantix-script", *signers, kNow);
    ASSERT_TRUE(v.signer.has_value()) << type << ": " << Cause(v.refusal);
    EXPECT_EQ(v.signer->principals, std::string("release-") + type + "@example");
    EXPECT_EQ(v.signer->fingerprint, keys.Fingerprint(type)) << type;
  }

  // Made after the allowed text was parsed, so no line lists it.
  keys.Make("stranger", "ed25519");
  const std::string good = keys.Sign("ed25519", script);
  // The footer is put back so that the text passes the armor check and fails in the decoding.
  std::string cut = good.substr(0, good.size() / 2) + "\n-----END SSH SIGNATURE-----\n";
  std::string flipped = good;  // its magic "SSHSIG" is no more
  // Eight base64 characters carry exactly six bytes, the length of the magic, so the fields after
  // it stay intact.
  flipped.replace(flipped.find("U1NIU0lH"), 8, "U1NIU0lI");
  struct Case {
    const char* name;
    std::string signature, bytes, ns;
    Refusal want;
  } cases[] = {
      {"another script's bytes", good, script + "rm -rf /\n", "brantix-script",
       Refusal::kOtherBytes},
      {"another namespace", keys.Sign("ed25519", script, "file"), script, "brantix-script",
       Refusal::kNamespace},
      {"a key of no allowed signer", keys.Sign("stranger", script), script, "brantix-script",
       Refusal::kNotAllowed},
      {"a key allowed for another namespace", keys.Sign("other", script), script, "brantix-script",
       Refusal::kNotAllowed},
      {"an expired key", keys.Sign("old", script), script, "brantix-script", Refusal::kNotValidNow},
      {"a key not valid yet", keys.Sign("future", script), script, "brantix-script",
       Refusal::kNotValidNow},
      {"cut short", cut, script, "brantix-script", Refusal::kGarbled},
      {"garbled", flipped, script, "brantix-script", Refusal::kGarbled},
      {"not a signature", "hello\n", script, "brantix-script", Refusal::kGarbled},
  };
  for (const Case& c : cases) {
    Verdict v = Verify(c.signature, c.bytes, c.ns, *signers, kNow);
    EXPECT_FALSE(v.signer.has_value()) << c.name;
    EXPECT_EQ(v.refusal, c.want) << c.name << ": " << Cause(v.refusal);
  }
}

TEST(AllowedSigners, LinesThatCannotBeReadNameTheirLine) {
  testing::TempDir dir;
  testing::SshKeys keys(dir);
  std::string key = keys.Make("k", "ed25519");
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"a@example\n", "line 1: no key"},
           {"# c\n\na@example cert-authority " + key + "\n", "line 3: certificate authorities"},
           {"a@example nosuch=\"x\" " + key + "\n", "line 1: unknown option"},
           {"a@example valid-after=\"2025\" " + key + "\n", "line 1: valid-after \"2025\" is no"},
           {"a@example ssh-dss AAAA\n", "line 1: key type \"ssh-dss\""},
           {"a@example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5\n", "line 1: the key does not decode"},
       }) {
    absl::StatusOr<std::vector<AllowedSigner>> got = ParseAllowedSigners(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_THAT(std::string(got.status().message()), HasSubstr(want)) << text;
  }
  // Both names in the quoted list must be split out, so the second one is asked for; a namespace
  // not listed is refused.
  absl::StatusOr<std::vector<AllowedSigner>> quoted =
      ParseAllowedSigners("a@example,b@example namespaces=\"x,brantix-script\" " + key + "\n");
  ASSERT_TRUE(quoted.ok()) << quoted.status();
  EXPECT_TRUE((*quoted)[0].ForNamespace("brantix-script"));
  EXPECT_FALSE((*quoted)[0].ForNamespace("file"));
}

}  // namespace
}  // namespace brantix::sshsig
