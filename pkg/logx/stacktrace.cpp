#include "pkg/logx/stacktrace.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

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
    static const Dwfl_Callbacks callbacks = {
        dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, &debuginfo_path};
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

__attribute__((noinline)) std::string StackTrace(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  static Symbolizer* symbolizer = new Symbolizer();
  std::string out;
  // Frame 0 is this function, frame 1 its caller; both are left out.
  for (int i = 2 + skip; i < n; ++i) {
    // A return address points after the call; step back into the calling instruction.
    auto pc = reinterpret_cast<uintptr_t>(frames[i]) - 1;
    if (!out.empty()) out.push_back('\n');
    out += symbolizer->Describe(pc);
  }
  return out;
}

}  // namespace brantix::logx
