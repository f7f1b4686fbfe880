#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace brantix::calls {

// The one key under which a VM's calls take their turns (VmTurns), whatever a request calls it:
// a uuid in any letter case, with or without its dashes, is one key (its 32 hex digits in lower
// case); a domain's name, in a uuid field or a domain field, is the key of the uuid that
// `uuid_of_name` gives for it (the host's definitions, as the collector last read them). Any
// other text keys as "domain TEXT", whichever field it came in.
// How the key of a VM the host does not know begins ("domain TEXT").
inline constexpr std::string_view kUnknownVmPrefix = "domain ";

std::string VmKey(std::string_view text,
                  const std::function<std::string(const std::string&)>& uuid_of_name);

// Only as a domain field names it: the uuid `uuid_of_name` gives, as above, or "domain NAME".
std::string VmKeyOfDomain(const std::string& name,
                          const std::function<std::string(const std::string&)>& uuid_of_name);

}  // namespace brantix::calls
