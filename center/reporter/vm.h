#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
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

// Which uuid each domain stands for (by the name of its definition file, "NAME" of NAME.xml), as
// the collector last read the definitions: control calls that name a domain look it up here,
// on their own threads, without reading a file. Safe from any thread.
class DomainIndex {
 public:
  // The uuid of `name`; empty when the last reading knew no such domain.
  std::string UuidOf(const std::string& name) const;
  // Replaces what is known by the definitions in `cache`.
  void Take(const domainsCache& cache);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::map<std::string, std::string>> uuids_;  // guarded by mu_
};

// JSON forms for the log: a domain by its member names; the cache shows nothing of itself.
void AppendJson(std::string& out, const Domain& d);
void AppendJson(std::string& out, const std::map<std::string, Domain>& domains);
void AppendJson(std::string& out, const domainsCache& cache);

}  // namespace brantix::reporter
