// The probes of a domain a pass asks: its run state, its MAC addresses, its disk size.

#include <sys/stat.h>

#include <cerrno>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "center/reporter/qemu_img.h"
#include "center/reporter/reporter.h"
#include "center/reporter/run_state.h"
#include "pkg/logx/logger.h"
#include "pkg/sys/errors.h"

namespace brantix::reporter {

// Judges by the presence of the state file alone, without reading it: present is "running", absent
// is "shutoff". Any other stat failure, such as a denied permission, is an error, so that a domain
// is not called shut off merely because its file could not be looked at.
absl::StatusOr<std::string> Reporter::getVMState(const std::string& name) {
  std::string state_file = absl::StrFormat("%s/%s.xml", paths_.state_dir, name);
  logx::Log().Debug("get vm state", {logx::String("stateFile", state_file)});
  struct stat st {};
  if (stat(state_file.c_str(), &st) == 0) return std::string("running");
  if (errno == ENOENT) return std::string("shutoff");
  absl::Status cause = sys::PathError("stat", state_file, errno);
  return absl::Status(cause.code(), absl::StrCat("error accessing state file: ", cause.message()));
}

// Brings k.run up to date from the state file that Prepare named in `k`, and logs a change of
// state or reason. The returned text says only "running" or "shutoff"; finer states such as
// "paused" are in k.run. `changed` tells ObserveDomains whether the last facts may stand. The file
// is read again only when its inode, size or modification time differs from the kept stat, so an
// unchanged domain costs one stat call.
absl::StatusOr<std::string> Reporter::RunStateOf(const Domain& d, Kept& k, bool* changed) {
  const std::string& state_file = k.state_file;
  if (logx::Log().Enabled(logx::Level::kDebug)) {
    logx::Log().Debug("get vm state", {logx::String("stateFile", state_file)});
  }
  *changed = false;
  // Copied before k.run is overwritten, as the comparison at the end needs the old state and
  // reason.
  std::optional<RunState> was = k.run;
  struct stat st {};
  if (stat(state_file.c_str(), &st) != 0) {
    // Returns with `k` untouched, so the next pass still compares with the last state that was
    // really seen.
    if (errno != ENOENT) {
      absl::Status cause = sys::PathError("stat", state_file, errno);
      return absl::Status(cause.code(),
                          absl::StrCat("error accessing state file: ", cause.message()));
    }
    // Changed when the file was there at the last look, or when this is the first look. A domain
    // that stays shut off reports no change.
    if (k.have_status || !was) *changed = true;
    k.have_status = false;
    if (!was || was->state != "shutoff") {
      // Shut off since the last look (or first seen so): the domain's log may say why.
      RunState off{.state = "shutoff", .reason = "", .pid = 0};
      std::string log = absl::StrCat(paths_.log_dir, "/", d.Name, ".log");
      // The log is read once per shutdown, since later looks find "shutoff" already kept. If it
      // cannot be read, the reason stays empty and the state still counts.
      if (absl::StatusOr<Head> tail = ReadPart(log, kLogTail, true); tail.ok()) {
        off.reason = ShutdownReason(tail->bytes);
      }
      k.run = off;
    }
  } else if (!k.have_status || st.st_ino != k.status.st_ino || st.st_size != k.status.st_size ||
             st.st_mtim.tv_sec != k.status.st_mtim.tv_sec ||
             st.st_mtim.tv_nsec != k.status.st_mtim.tv_nsec || !was) {
    // Written since the last look: its head says what libvirt knows. What cannot be read or
    // understood falls back to what its presence says (running), told once.
    *changed = true;
    absl::StatusOr<Head> head = ReadPart(state_file, kStatusHead, false);
    absl::StatusOr<RunState> run =
        head.ok() ? ParseStatusHead(head->bytes) : absl::StatusOr<RunState>(head.status());
    if (!run.ok()) {
      std::string why(run.status().message());
      // k.odd holds the last complaint, so the same one is not logged again each time the file is
      // rewritten. Clearing it after a good read lets a later failure be told anew.
      if (why != k.odd) {
        logx::Log().Warn("run-state file not understood, taken as running",
                         {logx::String("domain", d.Name), logx::String("stateFile", state_file),
                          logx::String("error", why)});
        k.odd = why;
      }
      run = RunState{.state = "running", .reason = "", .pid = 0};
    } else {
      k.odd.clear();
    }
    k.run = *run;
    // This stat was taken before the head was read. If the file is rewritten in between, the next
    // look sees a different stamp and reads again. It is kept for a file that was not understood
    // too, so that one is not parsed again until it changes.
    k.status = st;
    k.have_status = true;
  }
  // One entry when libvirt's state or reason changes; at the first look only for a state that
  // needs a look (paused, crashed, ...).
  const RunState& now = *k.run;
  // Both branches above leave k.run set. At a first look, "running" or "shutoff" is logged as
  // nothing new, while "paused" gets an entry.
  bool plain = now.state == "running" || now.state == "shutoff";
  if (was ? (was->state != now.state || was->reason != now.reason) : !plain) {
    // The reason counts as well as the state: a domain that is "shutoff" with the reason "crashed"
    // is a warning, not plain information.
    bool trouble = now.state == "paused" || now.state == "crashed" || now.reason == "crashed" ||
                   now.reason == "ioerror" || now.reason == "enospc";
    std::vector<logx::Field> fields = {logx::String("domain", d.Name), logx::String("uuid", d.UUID),
                                       logx::String("state", now.state),
                                       logx::String("reason", now.reason)};
    if (was) {
      fields.push_back(logx::String("was", was->state));
      fields.push_back(logx::String("wasReason", was->reason));
    }
    if (trouble) {
      logx::Log().Warn("domain state changed", fields);
    } else {
      logx::Log().Info("domain state changed", fields);
    }
    // A first look may be logged but is not passed to Tell, as there is no earlier state to have
    // changed from. `detail` carries that earlier state, for instance "paused (ioerror)", or just
    // "running" when it had no reason.
    if (was) {
      Tell({.kind = "domain_state",
            .uuid = d.UUID,
            .name = d.Name,
            .state = now.state,
            .reason = now.reason,
            .detail = was->state + (was->reason.empty() ? "" : " (" + was->reason + ")")});
    }
  }
  // Follows the file's presence, not k.run, so a paused domain is "running" here.
  return std::string(k.have_status ? "running" : "shutoff");
}

// Joins the addresses in the order of the definition, as "a,b,c". Exactly three interfaces are
// required; two or four are an error, which leaves the domain's facts incomplete.
absl::StatusOr<std::string> Reporter::getVMInterfacesMAC(const Domain& domain) {
  if (domain.Interfaces.size() != 3) {
    return absl::InvalidArgumentError("missing required information in macAddresses");
  }
  return absl::StrCat(domain.Interfaces[0].MAC.Address, ",", domain.Interfaces[1].MAC.Address, ",",
                      domain.Interfaces[2].MAC.Address);
}

absl::StatusOr<std::string> Reporter::getVDBVirtualSize(const std::string& path,
                                                        const std::string& format) {
  // --force-share lets qemu-img open an image that a running guest holds locked.
  std::vector<std::string> args = {"info", "--force-share"};
  // Without -f, qemu-img works out the format from the image itself.
  if (!format.empty()) args.insert(args.end(), {"-f", format});
  args.push_back(path);
  absl::StatusOr<std::string> out = execCmdWithTimeout(paths_.qemu_img, args);
  if (!out.ok()) return out.status();
  return ParseVirtualSize(*out, path);
}

// Finds the disk whose file is exactly `path` and gives its declared format; the first match wins.
// Empty means the definition does not say, and DiskSize then leaves the format to qemu-img.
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
  // Only a failed precondition gets this second try. Other errors have already gone back to the
  // caller, so no qemu-img process is started for them.
  return getVDBVirtualSize(path, format);
}

// Picks the way to read one image when no size was read ahead. qemu-img is used when in-process
// reading is off, the format is undeclared, or the format is not one read in-process; otherwise
// the disk reader is asked, within kProbeTimeout.
absl::StatusOr<std::string> Reporter::DiskSize(const Domain& domain, const std::string& path) {
  if (!current_.in_process_disks) return getVDBVirtualSize(path);
  std::string format = DeclaredFormat(domain, path);
  if (format.empty()) return getVDBVirtualSize(path);
  if (!ReadsInProcess(format)) return getVDBVirtualSize(path, format);
  return SizeOf(path, format, disk_reader_.Read(ctx_.Ctx, path, format, kProbeTimeout));
}

}  // namespace brantix::reporter
