/*
 * Checks how stated digests are parsed, how files are hashed and how a refused algorithm is
 * reported. The expected values are digests of the three bytes "abc", written out here so that
 * results are compared with constants and not with the code's own output. The last test changes a
 * process-wide setting of the crypto library and must put it back, since the other tests need MD5
 * available.
 */
#include "pkg/digest/digest.h"

#include <openssl/evp.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/tempdir.h"

namespace brantix::digest {
namespace {

using ::testing::HasSubstr;

const std::string kSha256OfAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kSha512OfAbc =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feeb"
    "bd"
    "454d4423643ce80e2a9ac94fa54ca49f";

// The upper-case, empty and padded values show that a bare value is neither folded, trimmed nor
// refused; it simply may never match.
TEST(Parse, BareValuesAreMD5AsWritten) {
  for (const std::string v : {"900150983cd24fb0d6963f7d28e17f72",
                              "900150983CD24FB0D6963F7D28E17F72", "", " x", "not a digest"}) {
    absl::StatusOr<Expected> e = Parse(v);
    ASSERT_TRUE(e.ok()) << v;
    EXPECT_EQ(e->algorithm, Algorithm::kMD5);
    EXPECT_EQ(e->hex, v);
    EXPECT_FALSE(e->prefixed);
  }
}

TEST(Parse, PrefixedValuesNameTheirAlgorithmInAnyCase) {
  struct Case {
    std::string stated;
    Algorithm algorithm;
    // Lower case even where the stated digits are upper case, as Parse folds them.
    std::string hex;
  } cases[] = {
      {"{SHA-256}" + kSha256OfAbc, Algorithm::kSHA256, kSha256OfAbc},
      {"{sha-256}BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
       Algorithm::kSHA256, kSha256OfAbc},
      {"{Sha-512}" + kSha512OfAbc, Algorithm::kSHA512, kSha512OfAbc},
      {"{md5}900150983CD24FB0D6963F7D28E17F72", Algorithm::kMD5,
       "900150983cd24fb0d6963f7d28e17f72"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Expected> e = Parse(c.stated);
    ASSERT_TRUE(e.ok()) << c.stated << ": " << e.status();
    EXPECT_EQ(e->algorithm, c.algorithm) << c.stated;
    EXPECT_EQ(e->hex, c.hex) << c.stated;
    EXPECT_TRUE(e->Matches(c.hex));
  }
}

// Each case fails at a different point: substr(1) drops one digit, leaving 63; 63 'a' and a 'g'
// pass the count of 64 and fail on the character; without the brace no name can be cut out.
TEST(Parse, MalformedPrefixedValuesAreRefusedSayingWhy) {
  struct Case {
    std::string stated;
    std::string why;
  } cases[] = {
      {"{SHA-256}" + kSha256OfAbc.substr(1), "SHA-256 takes 64 hexadecimal digits, got 63"},
      {"{SHA-512}" + kSha256OfAbc, "SHA-512 takes 128 hexadecimal digits, got 64"},
      {"{MD4}31d6cfe0d16ae931b73c59d7e0c089c0", "unknown algorithm \"MD4\""},
      {"{SHA256}" + kSha256OfAbc, "unknown algorithm \"SHA256\""},
      {"{}" + kSha256OfAbc, "unknown algorithm \"\""},
      {"{SHA-256}" + std::string(63, 'a') + "g", "not a hexadecimal digit"},
      {"{SHA-256" + kSha256OfAbc, "no } after the algorithm's name"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Expected> e = Parse(c.stated);
    ASSERT_FALSE(e.ok()) << c.stated;
    EXPECT_EQ(e.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(e.status().message()), HasSubstr(c.why)) << c.stated;
    // The message also quotes the stated value from its opening brace on.
    EXPECT_THAT(std::string(e.status().message()), HasSubstr("script digest \"{")) << c.stated;
  }
}

TEST(File, EachAlgorithmOverAWholeFile) {
  testing::TempDir dir;
  const std::string abc = dir.WriteFile("abc", "abc");
  EXPECT_EQ(*File(abc, Algorithm::kMD5), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(*File(abc, Algorithm::kSHA256), kSha256OfAbc);
  EXPECT_EQ(*File(abc, Algorithm::kSHA512), kSha512OfAbc);
  // Past one read buffer: streamed, the same as in one piece.
  const std::string big(200000, 'z');
  // 200000 bytes need at least four reads of the 65536-byte buffer, while this Hasher gets them in
  // one Update; equal digests show that block borders do not matter.
  absl::StatusOr<Hasher> h = Hasher::New(Algorithm::kSHA256);
  ASSERT_TRUE(h.ok());
  h->Update(big.data(), big.size());
  EXPECT_EQ(*File(dir.WriteFile("big", big), Algorithm::kSHA256), h->HexFinal());
  // The open fails before a Hasher is made, so the error names the path.
  EXPECT_EQ(File(dir.Join("none"), Algorithm::kSHA256).status().message(),
            "open " + dir.Join("none") + ": no such file or directory");
}

// A host whose crypto library takes only FIPS algorithms (here: asks for them while none is
// loaded) refuses the digest by name; it never looks like a digest of something else.
TEST(Hasher, ARefusedAlgorithmIsSaidAsSuch) {
  // Applies to the library's default context, which New uses by passing null to the fetch, so MD5
  // is refused from here on.
  ASSERT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1);
  absl::StatusOr<Hasher> md5 = Hasher::New(Algorithm::kMD5);
  testing::TempDir dir;
  // The file exists and opens, so the failure comes from New inside File.
  absl::StatusOr<std::string> file = File(dir.WriteFile("f", "x"), Algorithm::kMD5);
  // Put back before the assertions below, because a failing ASSERT returns at once and would leave
  // the setting on for later tests.
  EVP_set_default_properties(nullptr, "");
  ASSERT_FALSE(md5.ok());
  EXPECT_EQ(md5.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(std::string(md5.status().message()),
              HasSubstr("the crypto library of this host refuses MD5 (as in FIPS mode); state "
                        "the digest as {SHA-256}HEX instead: "));
  // Code and whole text are equal, the library's reason included: File passes the refusal on
  // unchanged.
  EXPECT_EQ(file.status(), md5.status());
  // Shows that the refusal came from the setting and is gone with it.
  EXPECT_TRUE(Hasher::New(Algorithm::kMD5).ok());
}

}  // namespace
}  // namespace brantix::digest
