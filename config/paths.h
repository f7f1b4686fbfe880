#pragma once

#include <string>

namespace brantix::config {

// Host paths the agent works with. The agent always uses the defaults; tests hand in temp folders.
struct HostPaths {
  std::string scripts_dir = "/opt/brantix/scripts";
  std::string virsh = "/usr/bin/virsh";
  std::string domain_dir = "/etc/libvirt/qemu/";
  std::string state_dir = "/var/run/libvirt/qemu/";
  std::string sshd_config = "/etc/ssh/sshd_config";
  // Filled with the domain name twice.
  std::string disk_format = "/opt/data/%simg/%s.disk";
  std::string meminfo = "/proc/meminfo";
  // Looked up in PATH.
  std::string qemu_img = "qemu-img";
};

}  // namespace brantix::config
