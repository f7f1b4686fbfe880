// The probes of a domain a pass asks: its run state, its MAC addresses, its disk size.

#include <sys/stat.h>

#include <cerrno>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "center/reporter/qemu_img.h"
#include "center/reporter/reporter.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/errors.h"

namespace brantix::reporter {

absl::StatusOr<std::string> Reporter::getVMState(const std::string& name) {
  std::string state_file = absl::StrFormat("%s/%s.xml", paths_.state_dir, name);
  logx::Log().Debug("get vm state", {logx::String("stateFile", state_file)});
  struct stat st {};
  if (stat(state_file.c_str(), &st) == 0) return std::string("running");
  if (errno == ENOENT) return std::string("shutoff");
  absl::Status cause = sys::PathError("stat", state_file, errno);
  return absl::Status(cause.code(), absl::StrCat("error accessing state file: ", cause.message()));
}

absl::StatusOr<std::string> Reporter::getVMInterfacesMAC(const Domain& domain) {
  if (domain.Interfaces.size() != 3) {
    return absl::InvalidArgumentError("missing required information in macAddresses");
  }
  return absl::StrCat(domain.Interfaces[0].MAC.Address, ",", domain.Interfaces[1].MAC.Address, ",",
                      domain.Interfaces[2].MAC.Address);
}

absl::StatusOr<std::string> Reporter::getVDBVirtualSize(const std::string& path,
                                                         const std::string& format) {
  std::vector<std::string> args = {"info", "--force-share"};
  if (!format.empty()) args.insert(args.end(), {"-f", format});
  args.push_back(path);
  absl::StatusOr<std::string> out = execCmdWithTimeout(paths_.qemu_img, args);
  if (!out.ok()) return out.status();
  return ParseVirtualSize(*out, path);
}

std::string DeclaredFormat(const Domain& domain, const std::string& path) {
  for (const Domain::Disk& disk : domain.Disks) {
    if (disk.File == path) return disk.Type;
  }
  return "";
}

absl::StatusOr<std::string> Reporter::SizeOf(const std::string& path, const std::string& format,
                                             absl::StatusOr<uint64_t> bytes) {
  if (bytes.ok()) return std::to_string(*bytes >> 30);
  // A header qemu might still read some other way: qemu-img says what the image is.
  if (bytes.status().code() != absl::StatusCode::kFailedPrecondition) return bytes.status();
  return getVDBVirtualSize(path, format);
}

absl::StatusOr<std::string> Reporter::DiskSize(const Domain& domain, const std::string& path) {
  if (!current_.in_process_disks) return getVDBVirtualSize(path);
  std::string format = DeclaredFormat(domain, path);
  if (format.empty()) return getVDBVirtualSize(path);
  if (!ReadsInProcess(format)) return getVDBVirtualSize(path, format);
  return SizeOf(path, format, disk_reader_.Read(ctx_.Ctx, path, format, kProbeTimeout));
}

}  // namespace brantix::reporter
