#pragma once

#include <string>

namespace brantix::sys {

// This run of the agent, as 8 hexadecimal digits drawn at random once per process: call ids
// begin with it and reports carry it, so that a service can tell two runs apart.
const std::string& RunId();

}  // namespace brantix::sys
