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
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return syntax();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return syntax();
  if (errno == ERANGE && std::isinf(v)) {
    return absl::OutOfRangeError(
        absl::StrCat("memory \"", sys::Clip(text, 64), "\" is out of range"));
  }
  return v;
}

// 32-bit two's complement arithmetic without signed overflow.
int32_t Add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

const std::string& Vcpus(const Domain& d) {
  return d.VCPU.Current.empty() ? d.VCPU.Value : d.VCPU.Current;
}

}  // namespace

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
  double gib = std::trunc(*kib / 1024 / 1024);
  if (!(gib >= -2147483648.0 && gib <= 2147483647.0)) {
    return absl::OutOfRangeError(
        absl::StrCat("memory \"", text, "\" does not fit in 32 bits of GiB"));
  }
  return static_cast<int32_t>(gib);
}

bool DomainFacts::Complete() const { return Missing().empty(); }

std::string_view DomainFacts::Missing() const {
  if (!mem_gib.ok()) return "memory";
  if (!disk_size || !disk_size->ok()) return "disk_size";
  if (!macs || !macs->ok()) return "macs";
  if (!state || !state->ok()) return "state";
  return {};
}

Built BuildReport(const HostFacts& host, const std::vector<DomainFacts>& domains) {
  Built built;
  ::reporter::AgentReport& report = built.report;
  int32_t usedCore = 0, usedMem = 0;
  auto& vmMap = *report.mutable_virtualmachines();
  for (const DomainFacts& f : domains) {
    std::string_view missing = f.Missing();
    if (missing == "memory") {
      ++built.left_out["memory"];
      continue;
    }
    const Domain& d = f.domain;
    usedCore = Add32(usedCore, static_cast<int32_t>(parseUint32(Vcpus(d))));
    usedMem = Add32(usedMem, *f.mem_gib);
    if (!missing.empty()) {
      ++built.left_out[std::string(missing)];
      continue;
    }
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
    vmMap[sys::ToValidUtf8(d.UUID)] = std::move(vm);
    ++built.reported_by_state[**f.state];
  }
  report.set_ip(sys::ToValidUtf8(host.ip));
  report.set_core(host.cores);
  report.set_mem(static_cast<int32_t>(host.mem_total >> 30));
  report.set_usedcore(usedCore);
  report.set_usedmem(usedMem);
  report.set_freecore(
      static_cast<int32_t>(static_cast<uint32_t>(host.cores) - static_cast<uint32_t>(usedCore)));
  report.set_freemem(static_cast<int32_t>(host.mem_available >> 30));
  return built;
}

}  // namespace brantix::reporter
