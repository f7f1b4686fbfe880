#include "center/reporter/vm.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "center/reporter/reporter.h"
#include "pkg/logx/json.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/errors.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/utf8.h"
#include "pugixml.hpp"

namespace brantix::reporter {
namespace {

// Text and CDATA directly inside `node`, entities resolved, white space kept.
std::string CharData(const pugi::xml_node& node) {
  // Comments and child elements split an element's text into several nodes, so the pieces are
  // joined; text inside child elements is not looked at.
  std::string out;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

}  // namespace

absl::StatusOr<Domain> ParseDomain(const std::string& xml) {
  pugi::xml_document doc;
  // parse_default drops text nodes of white space alone; parse_ws_pcdata keeps them, so a blank
  // between two nodes of a name survives.
  unsigned options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype;
  pugi::xml_parse_result result =
      doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
  if (!result) {
    return absl::InvalidArgumentError(
        absl::StrFormat("XML syntax error at offset %d: %s", result.offset, result.description()));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return absl::InvalidArgumentError("XML syntax error: no root element");
  // The root's name is not checked: any well-formed document gives a Domain, with empty members
  // for what it lacks.
  Domain d;
  if (auto n = root.child("name")) d.Name = CharData(n);
  if (auto n = root.child("uuid")) d.UUID = CharData(n);
  if (auto n = root.child("currentMemory")) d.CurrentMemory = CharData(n);
  if (auto n = root.child("vcpu")) {
    d.VCPU.Value = CharData(n);
    // pugixml gives "" for a missing attribute, so an absent `current` and an empty one look alike
    // from here on.
    d.VCPU.Current = n.attribute("current").value();
  }
  for (pugi::xml_node devices : root.children("devices")) {
    for (pugi::xml_node iface : devices.children("interface")) {
      // Missing nodes are null handles that yield "", so an interface without a mac still adds an
      // entry and the entries match the interface elements one for one.
      d.Interfaces.push_back({{iface.child("mac").attribute("address").value()}});
    }
    for (pugi::xml_node disk : devices.children("disk")) {
      pugi::xml_node source = disk.child("source");
      // Tests for the attribute, not its value: a disk with no source file is left out, while
      // file='' would be kept with an empty name.
      if (!source.attribute("file")) continue;
      d.Disks.push_back(
          {source.attribute("file").value(), disk.child("driver").attribute("type").value()});
    }
  }
  return d;
}

std::string DomainIndex::UuidOf(const std::string& name) const {
  std::shared_ptr<const std::map<std::string, std::string>> uuids;
  {
    std::lock_guard lock(mu_);
    uuids = uuids_;
  }
  if (!uuids) return "";
  auto it = uuids->find(name);
  return it == uuids->end() ? "" : it->second;
}

void DomainIndex::Take(const domainsCache& cache) {
  auto uuids = std::make_shared<std::map<std::string, std::string>>();
  for (const auto& [path, d] : cache.domainMap) {
    size_t slash = path.rfind('/');
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    if (file.size() > 4) (*uuids)[file.substr(0, file.size() - 4)] = d.UUID;
  }
  std::lock_guard lock(mu_);
  uuids_ = std::move(uuids);
}

// Members come out in a fixed order; Disks are not written.
void AppendJson(std::string& out, const Domain& d) {
  using logx::AppendJsonString;
  out += "{\"Name\":";
  AppendJsonString(out, d.Name);
  out += ",\"UUID\":";
  AppendJsonString(out, d.UUID);
  out += ",\"CurrentMemory\":";
  AppendJsonString(out, d.CurrentMemory);
  out += ",\"VCPU\":{\"Value\":";
  AppendJsonString(out, d.VCPU.Value);
  out += ",\"Current\":";
  AppendJsonString(out, d.VCPU.Current);
  out += "},\"Interfaces\":";
  // No interfaces are written as null, not as an empty array.
  if (d.Interfaces.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < d.Interfaces.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"MAC\":{\"Address\":";
      AppendJsonString(out, d.Interfaces[i].MAC.Address);
      out += "}}";
    }
    out += ']';
  }
  out += '}';
}

void AppendJson(std::string& out, const std::map<std::string, Domain>& domains) {
  out += '{';
  bool first = true;
  for (const auto& [path, d] : domains) {  // std::map: keys in ascending order
    if (!first) out += ',';
    first = false;
    logx::AppendJsonString(out, path);
    out += ':';
    AppendJson(out, d);
  }
  out += '}';
}

void AppendJson(std::string& out, const domainsCache&) { out += "{}"; }

namespace {

// The entry names of a folder in byte order, and the folder's descriptor for status queries
// relative to it (cheaper than resolving each full path again).
struct Listing {
  sys::Fd dir_fd;
  std::vector<std::string> names;
};

absl::Status ListSorted(const std::string& dir, Listing* out) {
  out->dir_fd.Reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out->dir_fd) return sys::PathError("open", dir, errno);
  // fdopendir takes its descriptor over and closedir closes it, so it gets a duplicate; dir_fd
  // stays open for the caller's fstatat.
  DIR* d = fdopendir(dup(out->dir_fd.get()));
  if (d == nullptr) return sys::PathError("open", dir, errno);
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // which it was.
  errno = 0;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      out->names.emplace_back(e->d_name);
    }
  }
  // Saved at once, as closedir may change errno.
  int err = errno;
  closedir(d);
  if (err != 0) return sys::PathError("readdirent", dir, err);
  std::sort(out->names.begin(), out->names.end());  // byte order
  return absl::OkStatus();
}

// Trailing slashes go, except for a lone "/", so both kinds of pass build the same cache key for a
// file: "/q/" and "/q" both give "/q/a.xml".
std::string JoinPath(const std::string& dir, const std::string& name) {
  std::string base = dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + name;
}

// A domain's uuid is what reports and metrics key it by: one that cannot be a uuid (libvirt's
// are 36 characters) would make every report and label carry it, whatever its size.
absl::Status CheckUuid(const std::string& uuid) {
  constexpr size_t kUuidLength = 36;
  const bool printable = std::all_of(uuid.begin(), uuid.end(), [](char c) {
    return static_cast<unsigned char>(c) > ' ' && c != 0x7f;
  });
  if (!uuid.empty() && uuid.size() <= kUuidLength && printable) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat("uuid \"", sys::Clip(uuid, 40), "\" (", uuid.size(),
                   " bytes) is not a uuid: at most 36 visible characters, as libvirt writes them"));
}

// What a look at the definitions' folder found: made on a thread of its own (on a file system
// that hangs it may never return), then applied to the cache by the pass.
struct DefinitionScan {
  absl::Status listed = absl::OkStatus();  // whether the folder could be listed (whole looks)
  struct File {
    std::string path;
    enum What { kUnchanged, kRead, kGone, kStatFailed } what = kUnchanged;
    timespec mtime{};
    absl::StatusOr<std::string> content = std::string();  // kRead
    absl::Status error = absl::OkStatus();                // kStatFailed
  };
  std::vector<File> files;        // in the order they were looked at
  std::vector<std::string> seen;  // whole looks: every definition's path, in ascending order
};

// Looks at the definitions in `dir`: those of the domains in `only` (by name), else every one.
// A definition whose modification time is the one in `known` is not read again.
void ScanDefinitions(const std::string& dir, const std::optional<std::vector<std::string>>& only,
                     const std::map<std::string, timespec>& known, DefinitionScan* out) {
  auto look = [&](std::string path, int at_fd, const char* name) {
    DefinitionScan::File f;
    f.path = std::move(path);
    struct stat st {};
    int rc = at_fd >= 0 ? fstatat(at_fd, name, &st, 0) : stat(f.path.c_str(), &st);
    if (rc != 0) {
      f.what = errno == ENOENT && at_fd < 0 ? DefinitionScan::File::kGone
                                            : DefinitionScan::File::kStatFailed;
      f.error = sys::PathError("stat", f.path, errno);
    } else {
      f.mtime = st.st_mtim;
      auto k = known.find(f.path);
      if (k != known.end() && k->second.tv_sec == st.st_mtim.tv_sec &&
          k->second.tv_nsec == st.st_mtim.tv_nsec) {
        f.what = DefinitionScan::File::kUnchanged;
      } else {
        f.what = DefinitionScan::File::kRead;
        f.content = sys::ReadFile(f.path, kMaxDefinitionSize);
      }
    }
    out->files.push_back(std::move(f));
  };
  if (only) {
    for (const std::string& name : *only) look(JoinPath(dir, name + ".xml"), -1, nullptr);
    return;
  }
  Listing listing;
  out->listed = ListSorted(dir, &listing);
  if (!out->listed.ok()) return;
  out->seen.reserve(listing.names.size());
  for (const std::string& name : listing.names) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.compare(dot, std::string::npos, ".xml") != 0) continue;
    std::string path = JoinPath(dir, name);
    out->seen.push_back(path);
    look(std::move(path), listing.dir_fd.get(), name.c_str());
  }
}

}  // namespace

absl::Status Reporter::getVMConfigCache(const std::set<std::string>* only) {
  using logx::Log;
  const bool debug = Log().Enabled(logx::Level::kDebug);
  // The file system work goes to a thread of its own, bounded like a disk read: a definitions
  // folder on a file system that hangs fails the pass instead of holding it (and the stop).
  auto scan = std::make_shared<DefinitionScan>();
  std::optional<std::vector<std::string>> names;
  if (only != nullptr) names.emplace(only->begin(), only->end());
  if (absl::Status s = definition_reads_.Run(
          ctx_.Ctx, "reading the domain definitions", kProbeTimeout,
          [scan, dir = paths_.domain_dir, names = std::move(names), known = cache_->modTime] {
            ScanDefinitions(dir, names, known, scan.get());
          });
      !s.ok()) {
    return absl::Status(s.code(), absl::StrCat("failed to read vm config file: ", s.message()));
  }
  if (!scan->listed.ok()) {
    return absl::Status(scan->listed.code(),
                        absl::StrCat("failed to read vm config file: ", scan->listed.message()));
  }
  // A definition that changed is parsed again. A file that cannot be read or parsed is logged at
  // every pass and passed over: its domain keeps its last good entry, if it had one, and the
  // rest of the host is still reported.
  auto refresh = [&](const DefinitionScan::File& f) {
    const std::string& path = f.path;
    if (!f.content.ok()) {
      Log().Error("failed to read vm config file",
                  {logx::String("filePath", path), logx::Error(f.content.status())});
      return;
    }
    absl::StatusOr<Domain> domain = ParseDomain(*f.content);
    if (domain.ok()) {
      if (absl::Status uuid = CheckUuid(domain->UUID); !uuid.ok()) domain = uuid;
    }
    if (!domain.ok()) {
      Log().Error("failed to unmarshal vm config file",
                  {logx::String("filePath", path), logx::Error(domain.status())});
      return;
    }
    const bool is_new = cache_->domainMap.count(path) == 0;
    if (is_new && baseline_)
      Tell({.kind = "domain_defined", .uuid = domain->UUID, .name = domain->Name});
    cache_->domainMap[path] = *std::move(domain);
    cache_->modTime[path] = f.mtime;
    index_stale_ = true;
  };
  auto forget = [&](const std::string& path) {
    auto known = cache_->domainMap.find(path);
    if (known == cache_->domainMap.end()) return;
    Tell({.kind = "domain_undefined", .uuid = known->second.UUID, .name = known->second.Name});
    cache_->domainMap.erase(known);
    index_stale_ = true;
    cache_->modTime.erase(path);
    Log().Info("delete vm config cache success", {logx::Object("cache", *cache_)});
  };
  for (const DefinitionScan::File& f : scan->files) {
    switch (f.what) {
      case DefinitionScan::File::kUnchanged:
        if (debug) {
          Log().Debug("vm config file already exists in cache", {logx::String("filePath", f.path)});
        }
        break;
      case DefinitionScan::File::kRead:
        refresh(f);
        break;
      case DefinitionScan::File::kGone:
        forget(f.path);
        break;
      case DefinitionScan::File::kStatFailed:
        Log().Error("failed to stat vm config file",
                    {logx::String("filePath", f.path), logx::Error(f.error)});
        break;
    }
  }
  Log().Info("get vm config cache success");
  if (only != nullptr) return absl::OkStatus();
  Log().Debug("vm config cache", {logx::Object("cache", *cache_)});
  std::vector<std::string> gone;
  for (const auto& [path, domain] : cache_->domainMap) {
    if (!std::binary_search(scan->seen.begin(), scan->seen.end(), path)) gone.push_back(path);
  }
  for (const std::string& path : gone) forget(path);
  // What the first whole look found is the host as it is, not news.
  baseline_ = true;
  return absl::OkStatus();
}

}  // namespace brantix::reporter
