#pragma once

#include <string>

namespace brantix::logx {

// The calling thread's stack from the logging call outward (the logger's own frames left out):
// per frame the demangled function name, a new line, a tab and file:line; frames separated by a
// new line. Names come from the executable's symbol table (a stripped build keeps a small one in
// .gnu_debugdata) and the libraries' dynamic symbols; file:line where the executable carries its
// DWARF, else "?:0".
std::string StackTrace();

}  // namespace brantix::logx
