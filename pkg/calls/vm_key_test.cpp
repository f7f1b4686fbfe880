/*
 * Checks that a uuid in any accepted spelling and a domain name that resolves to it give one key,
 * and that other text falls back to the "domain " prefix.
 */
#include "pkg/calls/vm_key.h"

#include "gtest/gtest.h"

namespace brantix::calls {
namespace {

// One VM, one key, however a request names it.
TEST(VmKey, EveryNameOfAVmIsOneKey) {
  // Covers the three results of a lookup: a uuid in upper case, which must come out as the
  // lower-case digits, a text that is no uuid, and nothing for an unknown name.
  auto names = [](const std::string& name) -> std::string {
    if (name == "vm01") return "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
    if (name == "plain") return "not-a-uuid";
    return "";
  };
  const std::string key = "aaaaaaaabbbbccccddddeeeeeeeeeeee";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", key},
      {"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", key},
      {"aaaaaaaabbbbccccddddeeeeeeeeeeee", key},
      {"AaAaAaAaBbBbCcCcDdDdEeEeEeEeEeEe", key},
      {"vm01", key},  // a domain's name where the uuid goes
      {"plain", "domain not-a-uuid"},
      {"not-a-uuid", "domain not-a-uuid"},
      {"unknown", "domain unknown"},
      {"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeee", "domain aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeee"},
      {"aaaaaaaa-bbbbc-ccc-dddd-eeeeeeeeeeee", "domain aaaaaaaa-bbbbc-ccc-dddd-eeeeeeeeeeee"},
      {"gggggggg-bbbb-cccc-dddd-eeeeeeeeeeee", "domain gggggggg-bbbb-cccc-dddd-eeeeeeeeeeee"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(VmKey(c.text, names), c.want) << c.text;
  EXPECT_EQ(VmKeyOfDomain("vm01", names), key);
  EXPECT_EQ(VmKeyOfDomain("unknown", names), "domain unknown");
  EXPECT_EQ(VmKeyOfDomain("", names), "");
  // Without a lookup function a name is treated as unknown.
  EXPECT_EQ(VmKey("x", nullptr), "domain x");
}

}  // namespace
}  // namespace brantix::calls
