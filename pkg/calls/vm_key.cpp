#include "pkg/calls/vm_key.h"

#include <optional>

namespace brantix::calls {
namespace {

bool Hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The 32 hex digits of a uuid written with its dashes in place (8-4-4-4-12) or without any, in
// lower case; none for anything else.
std::optional<std::string> UuidDigits(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? text[i] != '-' : !Hex(text[i])) return std::nullopt;
      if (!dash) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    for (char c : text) {
      if (!Hex(c)) return std::nullopt;
    }
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  for (char& c : digits) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return digits;
}

}  // namespace

std::string VmKeyOfDomain(const std::string& name,
                          const std::function<std::string(const std::string&)>& uuid_of_name) {
  if (name.empty()) return "";
  std::string uuid = uuid_of_name ? uuid_of_name(name) : "";
  if (uuid.empty()) return "domain " + name;
  // A uuid that is not one keys as a uuid field naming it would.
  std::optional<std::string> digits = UuidDigits(uuid);
  return digits ? *digits : "domain " + uuid;
}

std::string VmKey(std::string_view text,
                  const std::function<std::string(const std::string&)>& uuid_of_name) {
  if (text.empty()) return "";
  if (std::optional<std::string> digits = UuidDigits(text)) return *digits;
  // virsh takes a domain's name where a uuid goes: the VM is the one of that name.
  return VmKeyOfDomain(std::string(text), uuid_of_name);
}

}  // namespace brantix::calls
