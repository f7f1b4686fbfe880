#pragma once

#include <string>

namespace brantix::logx {

// The calling thread's stack from the logging call outward (the logger's own frames left out):
// per frame the demangled function name, a new line, a tab and file:line; frames separated by a
// new line. Names and lines come from the binary's debug info.
std::string StackTrace();

}  // namespace brantix::logx
