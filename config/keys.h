#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace brantix::config {

// Every key the configuration knows, in the order the documentation gives them: its table, its
// name, whether a change to it waits for the next start, and its value in a configuration as
// text (an absent table reads as its defaults). The known names (Schema), the reload's
// differences and its list of compared keys all come from here.
struct Key {
  std::string_view table, name;
  bool at_start;
  std::string (*text)(const Config& cfg);
};
const std::vector<Key>& Keys();

}  // namespace brantix::config
