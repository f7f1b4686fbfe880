#include "pkg/logx/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <elfutils/libdw.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <lzma.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "absl/strings/str_cat.h"

namespace brantix::logx {
namespace {

// Reads `n` bytes at `offset` of an ELF image (a file, or one held in memory).
using ReadAt = std::function<bool(uint64_t offset, size_t n, std::string* out)>;

// The sections of an ELF image by name, for the few this file reads.
struct Sections {
  struct Section {
    uint64_t offset = 0, size = 0;
    uint32_t link = 0;  // for a symbol table: the index of its string table
  };
  std::vector<Section> all;
  std::vector<std::string> names;

  const Section* Find(std::string_view name) const {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return &all[i];
    }
    return nullptr;
  }
};

// An image is read only if it is a 64-bit ELF of this machine's byte order, with sane tables.
bool ReadSections(const ReadAt& read, Sections* out) {
  std::string raw;
  if (!read(0, sizeof(Elf64_Ehdr), &raw)) return false;
  Elf64_Ehdr eh;
  std::memcpy(&eh, raw.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shnum > 4096 ||
      eh.e_shstrndx >= eh.e_shnum) {
    return false;
  }
  if (!read(eh.e_shoff, size_t{eh.e_shnum} * sizeof(Elf64_Shdr), &raw)) return false;
  std::vector<Elf64_Shdr> headers(eh.e_shnum);
  std::memcpy(headers.data(), raw.data(), raw.size());
  std::string shstr;
  const Elf64_Shdr& names = headers[eh.e_shstrndx];
  if (names.sh_size > (1 << 20) || !read(names.sh_offset, names.sh_size, &shstr)) return false;
  for (const Elf64_Shdr& h : headers) {
    out->all.push_back({h.sh_offset, h.sh_type == SHT_NOBITS ? 0 : h.sh_size, h.sh_link});
    out->names.emplace_back(h.sh_name < shstr.size() ? shstr.c_str() + h.sh_name : "");
  }
  return true;
}

// The function symbols of the executable: names and address ranges (in the file's own terms),
// from its symbol table, or from the small one a stripped build keeps compressed in
// .gnu_debugdata, together with its dynamic symbols.
class FunctionTable {
 public:
  // Whether the image carries DWARF of its own.
  bool has_dwarf() const { return has_dwarf_; }

  void Load(const ReadAt& read) {
    Sections sections;
    if (!ReadSections(read, &sections)) return;
    has_dwarf_ = sections.Find(".debug_line") != nullptr && sections.Find(".debug_info") != nullptr;
    if (!AddSymbols(read, sections, ".symtab")) {
      if (const Sections::Section* packed = sections.Find(".gnu_debugdata"))
        AddPacked(read, *packed);
    }
    AddSymbols(read, sections, ".dynsym");
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.start < b.start; });
    entries_.shrink_to_fit();
    names_.shrink_to_fit();
  }

  // The mangled name of the function holding `addr`, or "".
  std::string_view Find(uint64_t addr) const {
    auto it = std::upper_bound(entries_.begin(), entries_.end(), addr,
                               [](uint64_t a, const Entry& e) { return a < e.start; });
    if (it == entries_.begin()) return {};
    --it;
    if (addr >= it->start + it->size) return {};
    return std::string_view(names_.data() + it->name);
  }

 private:
  struct Entry {
    uint64_t start, size;
    size_t name;  // offset in names_
  };

  bool AddSymbols(const ReadAt& read, const Sections& sections, std::string_view table) {
    const Sections::Section* symtab = sections.Find(table);
    if (symtab == nullptr || symtab->link >= sections.all.size()) return false;
    const Sections::Section& strtab = sections.all[symtab->link];
    // Bounded: a few MiB covers any symbol table this program has.
    if (symtab->size > (16 << 20) || strtab.size > (16 << 20)) return false;
    std::string syms, strs;
    if (!read(symtab->offset, symtab->size, &syms) || !read(strtab.offset, strtab.size, &strs)) {
      return false;
    }
    for (size_t off = 0; off + sizeof(Elf64_Sym) <= syms.size(); off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, syms.data() + off, sizeof sym);
      int type = ELF64_ST_TYPE(sym.st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_size == 0 ||
          sym.st_shndx == SHN_UNDEF || sym.st_name >= strs.size()) {
        continue;
      }
      entries_.push_back({sym.st_value, sym.st_size, names_.size()});
      names_.append(strs.c_str() + sym.st_name);
      names_.push_back('\0');
    }
    return true;
  }

  // .gnu_debugdata: an xz-compressed ELF image holding a symbol table.
  void AddPacked(const ReadAt& read, const Sections::Section& packed) {
    std::string xz;
    if (packed.size > (4 << 20) || !read(packed.offset, packed.size, &xz)) return;
    std::string image;
    lzma_stream z = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&z, 64 << 20, 0) != LZMA_OK) return;
    z.next_in = reinterpret_cast<const uint8_t*>(xz.data());
    z.avail_in = xz.size();
    lzma_ret rc = LZMA_OK;
    while (rc == LZMA_OK && image.size() < (16 << 20)) {
      uint8_t chunk[65536];
      z.next_out = chunk;
      z.avail_out = sizeof chunk;
      rc = lzma_code(&z, LZMA_FINISH);
      image.append(reinterpret_cast<char*>(chunk), sizeof chunk - z.avail_out);
    }
    lzma_end(&z);
    if (rc != LZMA_STREAM_END) return;
    ReadAt from_memory = [&image](uint64_t offset, size_t n, std::string* out) {
      if (offset > image.size() || n > image.size() - offset) return false;
      out->assign(image, offset, n);
      return true;
    };
    Sections inner;
    if (ReadSections(from_memory, &inner)) AddSymbols(from_memory, inner, ".symtab");
  }

  std::vector<Entry> entries_;
  std::string names_;
  bool has_dwarf_ = false;
};

std::string Demangled(std::string_view mangled) {
  std::string name(mangled);
  int status = 0;
  char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) name = demangled;
  std::free(demangled);
  return name;
}

// Names the frames of the executable from its own function table, those of shared libraries
// from their dynamic symbols, and gives file and line where the executable carries its DWARF
// (a development build). Separate debugging files are never read: they cost tens of MiB.
//
// Built once, on first use. A frame's description is kept (a few thousand at most): many
// threads logging errors at once mostly read what is known, in parallel. Only a frame not seen
// before takes the lock, and only the DWARF lookup (not thread-safe) is made under it.
class Symbolizer {
 public:
  std::string Describe(uintptr_t pc) {
    std::call_once(opened_, [this] { Open(); });
    {
      std::shared_lock lock(known_mu_);
      if (auto it = known_.find(pc); it != known_.end()) return it->second;
    }
    std::string name = "unknown";
    std::string where = "?:0";
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(pc), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) != 0 &&
        map != nullptr) {
      if (IsExecutable(map)) {
        uint64_t addr = pc - map->l_addr;
        if (std::string_view mangled = table_.Find(addr); !mangled.empty()) {
          name = Demangled(mangled);
        }
        if (std::optional<std::string> line = Line(addr)) where = *line;
      } else if (info.dli_sname != nullptr) {
        name = Demangled(info.dli_sname);
      }
    }
    std::string described = absl::StrCat(name, "\n\t", where);
    std::unique_lock lock(known_mu_);
    if (known_.size() < kKeep) known_.emplace(pc, described);
    return described;
  }

 private:
  static constexpr size_t kKeep = 4096;

  static bool IsExecutable(const link_map* map) {
    return map->l_name == nullptr || map->l_name[0] == '\0';
  }

  void Open() {
    fd_ = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    table_.Load([this](uint64_t offset, size_t n, std::string* out) {
      out->resize(n);
      size_t done = 0;
      while (done < n) {
        ssize_t r = pread(fd_, out->data() + done, n - done, static_cast<off_t>(offset + done));
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
      }
      return true;
    });
    if (table_.has_dwarf()) dwarf_ = dwarf_begin(fd_, DWARF_C_READ);
    // The images read on the way are gone; give their pages back rather than keep them.
    malloc_trim(0);
  }

  std::optional<std::string> Line(uint64_t addr) {
    if (dwarf_ == nullptr) return std::nullopt;
    std::lock_guard lock(dwarf_mu_);
    Dwarf_Die cu;
    if (dwarf_addrdie(dwarf_, addr, &cu) == nullptr) return std::nullopt;
    Dwarf_Line* line = dwarf_getsrc_die(&cu, addr);
    if (line == nullptr) return std::nullopt;
    int lineno = 0;
    const char* file = dwarf_linesrc(line, nullptr, nullptr);
    if (file == nullptr || dwarf_lineno(line, &lineno) != 0) return std::nullopt;
    return absl::StrCat(file, ":", lineno);
  }

  std::once_flag opened_;
  int fd_ = -1;
  FunctionTable table_;  // read-only once open
  Dwarf* dwarf_ = nullptr;
  std::mutex dwarf_mu_;
  std::shared_mutex known_mu_;
  std::unordered_map<uintptr_t, std::string> known_;  // guarded by known_mu_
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
