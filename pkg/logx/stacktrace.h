#pragma once

#include <string>

namespace brantix::logx {

// The calling thread's stack from the caller of the function that calls this one outward, `skip`
// further frames left out: per frame the demangled function name, a new line, a tab and
// file:line; frames separated by a new line. Names and lines come from the binary's debug info.
std::string StackTrace(int skip);

}  // namespace brantix::logx
