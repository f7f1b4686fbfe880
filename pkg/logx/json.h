#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brantix::logx {

// Appends `s` as a JSON string: '"' and '\' escaped, \n \r \t, other bytes below 0x20 as \u00XX,
// each byte that is not part of valid UTF-8 as \ufffd, everything else as it is.
void AppendJsonString(std::string& out, std::string_view s);

void AppendJsonStrings(std::string& out, const std::vector<std::string>& list);

}  // namespace brantix::logx
