#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace brantix::reporter {

// The facts the collector needs from one libvirt domain definition, as the XML holds them.
struct Domain {
  struct Vcpu {
    std::string Value = {};    // character data: the maximum
    std::string Current = {};  // attribute "current"; empty when absent
    bool operator==(const Vcpu&) const = default;
  };
  struct Mac {
    std::string Address = {};
    bool operator==(const Mac&) const = default;
  };
  struct Interface {
    Mac MAC = {};
    bool operator==(const Interface&) const = default;
  };
  // A disk backed by a file, and the format its definition declares (empty when none).
  struct Disk {
    std::string File = {};
    std::string Type = {};
    bool operator==(const Disk&) const = default;
  };
  std::string Name = {};
  std::string UUID = {};
  std::string CurrentMemory = {};  // KiB as libvirt writes it; the unit is not read
  Vcpu VCPU = {};
  std::vector<Interface> Interfaces = {};  // "devices>interface", in document order
  std::vector<Disk> Disks = {};            // "devices>disk" with a "source file", in order

  bool operator==(const Domain&) const = default;
};

// The parsed definitions, keyed by file path, with the modification time each was parsed at.
struct domainsCache {
  std::map<std::string, Domain> domainMap;
  std::map<std::string, timespec> modTime;
};

// The largest definition file that is read; libvirt writes a few KiB.
inline constexpr size_t kMaxDefinitionSize = 16 << 20;

// Parses one definition. Fails on anything that is not well-formed XML, an empty file included.
absl::StatusOr<Domain> ParseDomain(const std::string& xml);

// The uuid of the domain `name` as its definition in `domain_dir` ("NAME.xml") says; empty when
// there is no such definition (or `name` is no plain file name).
std::string DomainUuid(const std::string& domain_dir, const std::string& name);

// JSON forms for the log: a domain by its member names; the cache shows nothing of itself.
void AppendJson(std::string& out, const Domain& d);
void AppendJson(std::string& out, const std::map<std::string, Domain>& domains);
void AppendJson(std::string& out, const domainsCache& cache);

}  // namespace brantix::reporter
