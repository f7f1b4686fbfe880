#include "pkg/logx/stacktrace.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "absl/strings/str_cat.h"

namespace brantix::logx {
namespace {

// libdwfl is not thread-safe: one session for the process, used under a lock.
class Symbolizer {
 public:
  std::string Describe(uintptr_t pc) {
    std::lock_guard lock(mu_);
    if (dwfl_ == nullptr) Open();
    std::string name = "unknown";
    std::string where = "?:0";
    if (dwfl_ == nullptr) return absl::StrCat(name, "\n\t", where);
    Dwfl_Module* mod = dwfl_addrmodule(dwfl_, pc);
    if (mod == nullptr) {
      // A module loaded after the session was opened: report again once.
      dwfl_report_begin(dwfl_);
      dwfl_linux_proc_report(dwfl_, getpid());
      dwfl_report_end(dwfl_, nullptr, nullptr);
      mod = dwfl_addrmodule(dwfl_, pc);
    }
    if (mod != nullptr) {
      if (const char* sym = dwfl_module_addrname(mod, pc)) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(sym, nullptr, nullptr, &status);
        name = status == 0 && demangled != nullptr ? demangled : sym;
        std::free(demangled);
      }
      if (Dwfl_Line* line = dwfl_module_getsrc(mod, pc)) {
        int lineno = 0;
        const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr);
        if (file != nullptr) where = absl::StrCat(file, ":", lineno);
      }
    }
    return absl::StrCat(name, "\n\t", where);
  }

 private:
  void Open() {
    static char* debuginfo_path = nullptr;
    static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo,
                                             nullptr, &debuginfo_path};
    dwfl_ = dwfl_begin(&callbacks);
    if (dwfl_ == nullptr) return;
    dwfl_report_begin(dwfl_);
    if (dwfl_linux_proc_report(dwfl_, getpid()) != 0 ||
        dwfl_report_end(dwfl_, nullptr, nullptr) != 0) {
      dwfl_end(dwfl_);
      dwfl_ = nullptr;
    }
  }

  std::mutex mu_;
  Dwfl* dwfl_ = nullptr;
};

}  // namespace

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  static Symbolizer* symbolizer = new Symbolizer();
  std::vector<std::string> described;
  for (int i = 0; i < n; ++i) {
    // A return address points after the call; step back into the calling instruction.
    described.push_back(
        symbolizer->Describe(reinterpret_cast<uintptr_t>(frames[i]) - (i > 0 ? 1 : 0)));
  }
  // Leave out what lies above the logging call: this function (and whatever a sanitizer put
  // above it) and the logger's own frames, however the compiler laid them out.
  size_t first = 0;
  for (size_t i = 0; i < described.size(); ++i) {
    if (described[i].rfind("brantix::logx::StackTrace", 0) == 0) {
      first = i + 1;
      break;
    }
  }
  while (first < described.size() && described[first].rfind("brantix::logx::Logger::", 0) == 0)
    ++first;
  std::string out;
  for (size_t i = first; i < described.size(); ++i) {
    if (!out.empty()) out.push_back('\n');
    out += described[i];
  }
  return out;
}

}  // namespace brantix::logx
