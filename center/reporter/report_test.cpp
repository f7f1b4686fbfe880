/*
 * Checks the arithmetic and the text handling behind the report on values made by hand, with no
 * host, program or network involved. Facts builds a domain's facts that stop at a chosen failure,
 * and the tests pass these to BuildReport and EncodeReport. BuildReport is held against sums
 * worked out in the test; EncodeReport is then held against BuildReport, so a change to one that
 * the other does not follow shows up here.
 */
#include "center/reporter/report.h"

#include "google/protobuf/util/message_differencer.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace brantix::reporter {
namespace {

TEST(ParseUint32, DigitsOnlyWithinRange) {
  // The largest 32-bit value is accepted and one more gives 0, neither wrapped nor clamped.
  // Leading zeros pass; a sign, a blank or a point does not.
  const std::pair<const char*, uint32_t> cases[] = {
      {"0", 0},          {"4", 4},           {"007", 7}, {"4294967295", 4294967295u},
      {"4294967296", 0}, {"99999999999", 0}, {"", 0},    {"-1", 0},
      {"+1", 0},         {" 1", 0},          {"1 ", 0},  {"2.5", 0},
      {"x", 0},
  };
  for (auto [text, want] : cases) EXPECT_EQ(parseUint32(text), want) << text;
}

TEST(KibToGib, WholeGibTruncatedAndRefusalsWithTheirTexts) {
  EXPECT_EQ(*KibToGib("4194304"), 4);
  EXPECT_EQ(*KibToGib("1572864"), 1);  // 1.5 GiB
  // A fraction of a KiB is accepted. One GiB is 1048576 KiB, so this falls just short of it and
  // truncates to 0.
  EXPECT_EQ(*KibToGib("1048575.9"), 0);
  EXPECT_EQ(KibToGib("4 GiB").status().message(), "memory \"4 GiB\" is not a decimal number");
  EXPECT_EQ(KibToGib(" 1").status().message(), "memory \" 1\" is not a decimal number");
  // 1e999 is too large even for a double, while 1e30 parses and fails later, on conversion to GiB;
  // hence the two different texts.
  EXPECT_EQ(KibToGib("1e999").status().message(), "memory \"1e999\" is out of range");
  EXPECT_EQ(KibToGib("1e30").status().message(), "memory \"1e30\" does not fit in 32 bits of GiB");
}

// A domain's facts as a pass would find them; `fail` names the first fact that failed.
DomainFacts Facts(const std::string& name, const std::string& uuid, int mem_gib,
                  const std::string& vcpu, const std::string& current = "",
                  const std::string& fail = "", const std::string& state = "running") {
  DomainFacts f;
  f.path = "/etc/libvirt/qemu/" + name + ".xml";
  f.domain.Name = name;
  f.domain.UUID = uuid;
  // The first text is the definition's vCPU count, the second its "current" count, which wins when
  // it is not empty.
  f.domain.VCPU = {vcpu, current};
  f.mem_gib = mem_gib;
  if (fail == "memory") {
    // Returning at once leaves the later optionals empty rather than failed, as Observe does after
    // its first failure.
    f.mem_gib = absl::InvalidArgumentError("bad");
    return f;
  }
  f.disk_size = fail == "disk_size" ? absl::StatusOr<std::string>(absl::NotFoundError("no"))
                                    : absl::StatusOr<std::string>("20");
  if (fail == "disk_size") return f;
  f.macs = fail == "macs" ? absl::StatusOr<std::string>(absl::InvalidArgumentError("two nics"))
                          : absl::StatusOr<std::string>("a,b,c");
  if (fail == "macs") return f;
  f.state = fail == "state" ? absl::StatusOr<std::string>(absl::InternalError("stat"))
                            : absl::StatusOr<std::string>(state);
  return f;
}

// The arithmetic and the left-out rules, on values: a domain whose memory did not parse counts
// nowhere; one missing its disk, MACs or state counts but is not reported; the same UUID
// twice is one machine, both counted.
TEST(BuildReport, SumsCountsAndLeavesOut) {
  // The 123 bytes above 5 GiB must vanish when free memory is cut to whole GiB.
  HostFacts host{.ip = "10.0.0.5",
                 .cores = 8,
                 .mem_total = uint64_t{16} << 30,
                 .mem_available = (uint64_t{5} << 30) + 123};
  Built b = BuildReport(
      host,
      {Facts("vm01", "u1", 4, "4"), Facts("vm02", "u2", 1, "8", "2", "", "shutoff"),
       Facts("nomem", "u3", 0, "16", "", "memory"), Facts("nodisk", "u4", 2, "3", "", "disk_size"),
       Facts("twonics", "u5", 1, "1", "", "macs"), Facts("nostate", "u6", 1, "1", "", "state"),
       Facts("dupA", "same", 1, "x"), Facts("dupB", "same", 1, "1")});
  const auto& r = b.report;
  EXPECT_EQ(r.ip(), "10.0.0.5");
  EXPECT_EQ(r.core(), 8);
  EXPECT_EQ(r.mem(), 16);
  EXPECT_EQ(r.freemem(), 5);  // the kernel's figure, not Mem - UsedMem
  // In the order of the facts: nomem's 16 is absent, vm02 gives its current 2 and not 8, and
  // dupA's "x" is no number and adds 0.
  EXPECT_EQ(r.usedcore(), 4 + 2 + 3 + 1 + 1 + 0 + 1);
  EXPECT_EQ(r.usedmem(), 4 + 1 + 2 + 1 + 1 + 1 + 1);
  EXPECT_EQ(r.freecore(), 8 - 12);  // negative, not clamped
  EXPECT_EQ(r.virtualmachines_size(), 3);
  EXPECT_EQ(r.virtualmachines().at("u2").core(), 2u);  // "current" counts
  EXPECT_EQ(r.virtualmachines().at("u1").disk(), 20u);
  EXPECT_TRUE(r.virtualmachines().contains("same"));
  // Four domains are counted against three machines, because dupA and dupB share one map key but
  // each counts as running.
  EXPECT_EQ(b.reported_by_state, (std::map<std::string, int>{{"running", 3}, {"shutoff", 1}}));
  EXPECT_EQ(b.left_out, (std::map<std::string, int>{
                            {"memory", 1}, {"disk_size", 1}, {"macs", 1}, {"state", 1}}));

  // The vector type is spelled out because a bare {} would fit both overloads of BuildReport.
  Built empty = BuildReport(host, std::vector<DomainFacts>{});
  EXPECT_EQ(empty.report.virtualmachines_size(), 0);
  EXPECT_EQ(empty.report.freecore(), 8);
}

TEST(BuildReport, TextsGoOnTheWireAsValidUtf8) {
  // The bytes 80, ff and fe never occur alone in valid UTF-8, so each becomes U+FFFD (ef bf bd),
  // while the valid pair c3 a9 stays. The map key is repaired like the fields.
  Built b = BuildReport({.ip = "10.0.0.\x80"}, {Facts("caf\xc3\xa9\xff", "u\xfe", 1, "1")});
  EXPECT_EQ(b.report.ip(), "10.0.0.\xef\xbf\xbd");
  const auto& vm = b.report.virtualmachines().at("u\xef\xbf\xbd");
  EXPECT_EQ(vm.name(), "caf\xc3\xa9\xef\xbf\xbd");
  EXPECT_EQ(vm.uuid(), "u\xef\xbf\xbd");
}

// The report encoded directly parses to the message BuildReport makes, whether each machine's
// bytes were made beforehand or not; negative sums included.
TEST(EncodeReport, ParsesToTheBuiltReport) {
  // Two cores against eight used make the free count -6, which puts a negative number through the
  // encoder.
  HostFacts host{.ip = "10.0.0.\x80",
                 .cores = 2,
                 .mem_total = uint64_t{16} << 30,
                 .mem_available = uint64_t{5} << 30};
  std::vector<DomainFacts> facts = {
      Facts("vm01", "u1", 4, "4"),          Facts("vm02", "u2", 1, "8", "2", "", "shutoff"),
      Facts("nomem", "u3", 0, "16", "", "memory"), Facts("twonics", "u5", 1, "1", "", "macs"),
      Facts("dupA", "same", 1, "x"),        Facts("dupB", "same", 1, "1"),
      Facts("caf\xc3\xa9\xff", "u\xfe", 0, "0")};
  std::vector<std::shared_ptr<const DomainFacts>> shared;
  for (size_t i = 0; i < facts.size(); ++i) {
    auto f = std::make_shared<DomainFacts>(facts[i]);
    // Even positions get their bytes beforehand, so vm01 and dupA have an entry while vm02 and
    // dupB do not. The duplicate UUID thus mixes both ways of encoding.
    if (i % 2 == 0 && f->Complete()) f->entry = EncodeMachine(*f);
    shared.push_back(f);
  }
  Built built = BuildReport(host, facts);
  Encoded encoded = EncodeReport(host, shared);
  ::reporter::AgentReport parsed;
  ASSERT_TRUE(parsed.ParseFromString(encoded.bytes));
  // Messages are compared, not bytes, since map entries have no fixed order on the wire.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, built.report))
      << parsed.DebugString() << "\n" << built.report.DebugString();
  EXPECT_EQ(encoded.reported_by_state, built.reported_by_state);
  EXPECT_EQ(encoded.left_out, built.left_out);
  EXPECT_EQ(encoded.machines, 5);  // one UUID twice: two entries, the last wins
  EXPECT_LT(built.report.freecore(), 0);
}

}  // namespace
}  // namespace brantix::reporter
