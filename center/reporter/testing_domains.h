/*
 * Builds libvirt-style domain definitions for tests by joining fixed XML with the caller's values,
 * so that a test states just the facts it cares about.
 */
#pragma once

#include <string>
#include <vector>

namespace brantix::reporter {

// A domain definition in the shape libvirt writes it, with the given facts. Its disk is the
// file `disk` (default: the image path of the host) of the declared format `disk_type`.
inline std::string DomainXml(const std::string& name, const std::string& uuid,
                             const std::string& memory_kib, const std::string& vcpu,
                             const std::string& current, const std::vector<std::string>& macs,
                             const std::string& disk = "", const std::string& disk_type = "qcow2") {
  // Values go in without XML escaping, so a caller passes text that is already valid there.
  // `memory_kib` fills both memory elements, and an empty `current` leaves the attribute out
  // instead of writing it empty.
  std::string xml =
      "<!--\nWARNING: THIS IS AN AUTO-GENERATED FILE. CHANGES TO IT ARE LIKELY TO BE\n"
      "OVERWRITTEN AND LOST. Changes to this xml configuration should be made using:\n"
      "  virsh edit " +
      name +
      "\nor other application using the libvirt API.\n-->\n\n"
      "<domain type='kvm'>\n  <name>" +
      name + "</name>\n  <uuid>" + uuid +
      "</uuid>\n"
      "  <memory unit='KiB'>" +
      memory_kib +
      "</memory>\n"
      "  <currentMemory unit='KiB'>" +
      memory_kib +
      "</currentMemory>\n"
      "  <vcpu placement='static'" +
      (current.empty() ? "" : " current='" + current + "'") + ">" + vcpu +
      "</vcpu>\n"
      "  <os>\n    <type arch='x86_64' machine='pc-q35-7.2'>hvm</type>\n    <boot dev='hd'/>\n  "
      "</os>\n"
      "  <devices>\n    <emulator>/usr/bin/qemu-system-x86_64</emulator>\n"
      "    <disk type='file' device='disk'>\n      <driver name='qemu' type='" +
      disk_type +
      "'/>\n"
      "      <source file='" +
      (disk.empty() ? "/opt/data/" + name + "img/" + name + ".disk" : disk) +
      "'/>\n"
      "      <target dev='vda' bus='virtio'/>\n    </disk>\n";
  // One interface element for each entry of `macs`, in order; an empty list gives a definition
  // with no interfaces.
  for (const auto& mac : macs) {
    xml += "    <interface type='bridge'>\n";
    // An empty entry still makes an interface, just without its mac element, which ParseDomain
    // reads as an empty address.
    if (!mac.empty()) xml += "      <mac address='" + mac + "'/>\n";
    xml += "      <source bridge='br0'/>\n      <model type='virtio'/>\n    </interface>\n";
  }
  xml += "  </devices>\n</domain>\n";
  return xml;
}

}  // namespace brantix::reporter
