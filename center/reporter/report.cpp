/*
 * Turns the facts about a host and its domains into a report, either as a protobuf message
 * (BuildReport) or straight as wire bytes (EncodeReport). Both go through Count, so sums, states
 * and left-out counts follow the same rules. A domain without a memory size adds nothing to the
 * sums; one that lacks something else still adds its processors and memory but gets no machine
 * entry. EncodeMachine makes the bytes of one machine, which EncodeReport takes ready-made from a
 * domain's `entry` or has made on the spot. Field numbers in the encoder must stay in step with
 * the message.
 */
#include "center/reporter/report.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "absl/strings/str_cat.h"
#include "pkg/sys/utf8.h"

namespace brantix::reporter {
namespace {

// A whole text that is a decimal number, no blanks: "memory \"TEXT\" is not a decimal number"
// otherwise (or "... is out of range").
absl::StatusOr<double> ParseFloat(const std::string& text) {
  auto syntax = [&] {
    return absl::InvalidArgumentError(
        absl::StrCat("memory \"", sys::Clip(text, 64), "\" is not a decimal number"));
  };
  // strtod skips leading blanks by itself, so they have to be refused here; trailing ones are
  // caught by the `end` check.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return syntax();
  char* end = nullptr;
  // strtod sets errno only on a range error, so an old value would otherwise be taken for one.
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // Also refuses a text with a NUL inside, since strtod stops there, short of size().
  if (end != text.c_str() + text.size()) return syntax();
  // Only overflow is refused. A number too small for a double also sets ERANGE but passes as about
  // 0.
  if (errno == ERANGE && std::isinf(v)) {
    return absl::OutOfRangeError(
        absl::StrCat("memory \"", sys::Clip(text, 64), "\" is out of range"));
  }
  return v;
}

// 32-bit two's complement arithmetic without signed overflow.
int32_t Add32(int32_t a, int32_t b) {
  // Wraps round: 2147483647 + 1 gives -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The current count goes before the plain value: Current "2" with Value "4" counts as 2.
const std::string& Vcpus(const Domain& d) {
  return d.VCPU.Current.empty() ? d.VCPU.Value : d.VCPU.Current;
}

}  // namespace

// Anything but plain digits gives 0, a sign, dot or blank included, so callers cannot tell a bad
// text from a real 0. The limit of 10 characters keeps the sum far from overflowing 64 bits, but
// also turns a longer text with leading zeros into 0. "4294967295" passes and "4294967296" gives
// 0.
uint32_t parseUint32(const std::string& text) {
  if (text.empty() || text.size() > 10) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v > 4294967295ull ? 0 : static_cast<uint32_t>(v);
}

absl::StatusOr<int32_t> KibToGib(const std::string& text) {
  absl::StatusOr<double> kib = ParseFloat(text);
  if (!kib.ok()) return kib.status();
  // Drops the fraction: 4194304 KiB are 4 GiB, 1048575 KiB are 0.
  double gib = std::trunc(*kib / 1024 / 1024);
  // Written as a negated range so that NaN, which fails every comparison, is refused too. Casting
  // a double outside the range would be undefined.
  if (!(gib >= -2147483648.0 && gib <= 2147483647.0)) {
    return absl::OutOfRangeError(
        absl::StrCat("memory \"", text, "\" does not fit in 32 bits of GiB"));
  }
  return static_cast<int32_t>(gib);
}

bool DomainFacts::Complete() const { return Missing().empty(); }

// Names the first gap only, so a domain with several is counted once in left_out. Memory has to
// stay first: Count relies on any other answer meaning that mem_gib holds a value.
std::string_view DomainFacts::Missing() const {
  if (!mem_gib.ok()) return "memory";
  if (!disk_size || !disk_size->ok()) return "disk_size";
  if (!macs || !macs->ok()) return "macs";
  if (!state || !state->ok()) return "state";
  return {};
}

namespace {

// Protocol buffer wire format, for the report encoded without building the message.
void Varint(std::string& out, uint64_t v) {
  // Seven bits per byte, lowest first, with the high bit set on all but the last: 300 becomes AC
  // 02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void Tag(std::string& out, int field, int wire) {
  // Field 8 with wire type 2 is 8 * 8 + 2 = 66, a single byte.
  Varint(out, static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire));
}
// Scalars and strings as proto3 writes them: a default value not at all.
void Uint(std::string& out, int field, uint64_t v) {
  if (v == 0) return;
  Tag(out, field, 0);
  Varint(out, v);
}
void Int32(std::string& out, int field, int32_t v) {
  // Widened with its sign first, as the wire format asks of a negative int32.
  Uint(out, field, static_cast<uint64_t>(static_cast<int64_t>(v)));  // negative: 10 bytes
}
// Writes an empty value too, unlike Str, so a map entry has its key and value fields in any case.
void Bytes(std::string& out, int field, std::string_view v) {
  Tag(out, field, 2);
  Varint(out, v.size());
  out.append(v);
}
void Str(std::string& out, int field, std::string_view v) {
  if (!v.empty()) Bytes(out, field, v);
}

// The sums and counts of a report, and its machines given to `machine`: one per complete
// domain, in order.
struct Tally {
  int32_t used_core = 0, used_mem = 0;
  std::map<std::string, int> reported_by_state, left_out;
};
template <typename Each, typename Machine>
Tally Count(size_t count, const Each& each, const Machine& machine) {
  Tally t;
  for (size_t i = 0; i < count; ++i) {
    const DomainFacts& f = each(i);
    std::string_view missing = f.Missing();
    if (missing == "memory") {
      ++t.left_out["memory"];
      continue;
    }
    // Added before the completeness check, so a domain whose disk size could not be read still
    // counts as using its processors and memory.
    t.used_core = Add32(t.used_core, static_cast<int32_t>(parseUint32(Vcpus(f.domain))));
    t.used_mem = Add32(t.used_mem, *f.mem_gib);
    if (!missing.empty()) {
      ++t.left_out[std::string(missing)];
      continue;
    }
    machine(f);
    ++t.reported_by_state[**f.state];
  }
  return t;
}

template <typename Each>
Built Build(const HostFacts& host, size_t count, const Each& each) {
  Built built;
  ::reporter::AgentReport& report = built.report;
  auto& vmMap = *report.mutable_virtualmachines();
  Tally t = Count(count, each, [&](const DomainFacts& f) {
    const Domain& d = f.domain;
    ::reporter::VirtualMachine vm;
    vm.set_core(parseUint32(Vcpus(d)));
    vm.set_mem(static_cast<uint32_t>(*f.mem_gib));
    vm.set_disk(parseUint32(**f.disk_size));
    // Texts from the host's files go on the wire as valid UTF-8, or the service rejects the
    // whole report.
    vm.set_macs(sys::ToValidUtf8(**f.macs));
    vm.set_state(**f.state);
    vm.set_uuid(sys::ToValidUtf8(d.UUID));
    vm.set_name(sys::ToValidUtf8(d.Name));
    // Domains with the same UUID share one entry and the last wins, while the sums count each of
    // them.
    vmMap[sys::ToValidUtf8(d.UUID)] = std::move(vm);
  });
  built.reported_by_state = std::move(t.reported_by_state);
  built.left_out = std::move(t.left_out);
  report.set_ip(sys::ToValidUtf8(host.ip));
  report.set_core(host.cores);
  report.set_mem(static_cast<int32_t>(host.mem_total >> 30));
  report.set_usedcore(t.used_core);
  report.set_usedmem(t.used_mem);
  // Goes negative when more processors are given out than the host has: 8 with 12 used gives -4.
  report.set_freecore(
      static_cast<int32_t>(static_cast<uint32_t>(host.cores) - static_cast<uint32_t>(t.used_core)));
  // Comes from the host's available memory, not from total less used, so the three figures need
  // not add up.
  report.set_freemem(static_cast<int32_t>(host.mem_available >> 30));
  return built;
}

}  // namespace

// Call it only for a complete domain, since the facts are dereferenced unchecked. A protobuf map
// travels as repeated entries with the key in field 1 and the value in field 2; the result is one
// such entry under field 8, tag included, ready to be appended to a report.
std::string EncodeMachine(const DomainFacts& f) {
  const Domain& d = f.domain;
  const std::string uuid = sys::ToValidUtf8(d.UUID);
  std::string vm;
  Uint(vm, 1, parseUint32(Vcpus(d)));
  Uint(vm, 2, static_cast<uint32_t>(*f.mem_gib));
  Uint(vm, 3, parseUint32(**f.disk_size));
  Str(vm, 4, sys::ToValidUtf8(**f.macs));
  Str(vm, 5, **f.state);
  Str(vm, 6, uuid);
  Str(vm, 7, sys::ToValidUtf8(d.Name));
  std::string entry;
  entry.reserve(uuid.size() + vm.size() + 8);
  Bytes(entry, 1, uuid);
  Bytes(entry, 2, vm);
  std::string field;
  field.reserve(entry.size() + 4);
  Bytes(field, 8, entry);
  return field;
}

Built BuildReport(const HostFacts& host, const std::vector<DomainFacts>& domains) {
  return Build(host, domains.size(), [&](size_t i) -> const DomainFacts& { return domains[i]; });
}

Built BuildReport(const HostFacts& host,
                  const std::vector<std::shared_ptr<const DomainFacts>>& domains) {
  return Build(host, domains.size(), [&](size_t i) -> const DomainFacts& { return *domains[i]; });
}

Encoded EncodeReport(const HostFacts& host,
                     const std::vector<std::shared_ptr<const DomainFacts>>& domains) {
  Encoded e;
  std::string host_fields;
  size_t machines = 0;
  // A first pass, as the sums are written ahead of the machines. It also adds up the space to
  // reserve; 64 is a guess for a machine not encoded yet, and a wrong one costs only a
  // reallocation.
  Tally t = Count(
      domains.size(), [&](size_t i) -> const DomainFacts& { return *domains[i]; },
      [&](const DomainFacts& f) { machines += f.entry.empty() ? 64 : f.entry.size(); });
  Str(host_fields, 1, sys::ToValidUtf8(host.ip));
  Int32(host_fields, 2, host.cores);
  Int32(host_fields, 3, t.used_core);
  Int32(
      host_fields, 4,
      static_cast<int32_t>(static_cast<uint32_t>(host.cores) - static_cast<uint32_t>(t.used_core)));
  Int32(host_fields, 5, static_cast<int32_t>(host.mem_total >> 30));
  Int32(host_fields, 6, static_cast<int32_t>(host.mem_available >> 30));
  Int32(host_fields, 7, t.used_mem);
  e.bytes.reserve(host_fields.size() + machines);
  e.bytes.append(host_fields);
  for (const auto& f : domains) {
    // The same test as in Count, so e.machines equals the total over reported_by_state.
    if (!f->Complete()) continue;
    if (f->entry.empty()) {
      e.bytes += EncodeMachine(*f);
    } else {
      // Copied without comparing it to the other facts, so an entry has to be made anew whenever
      // they change.
      e.bytes += f->entry;
    }
    ++e.machines;
  }
  e.reported_by_state = std::move(t.reported_by_state);
  e.left_out = std::move(t.left_out);
  return e;
}

}  // namespace brantix::reporter
