#include "com/log/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace mv::log {

namespace {

constexpr int kMaxFrames = 64;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// One module's full symbol table (.symtab), which names the functions the
// dynamic table leaves out: those with internal linkage, and all of them in
// a program linked without exporting its symbols. The file stays mapped;
// only the pages of the table are read.
class SymbolTable {
 public:
  struct Symbol {
    std::string_view name;
    uint64_t start = 0;
  };

  static std::unique_ptr<SymbolTable> Open(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st = {};
    void* map = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= sizeof(Elf64_Ehdr)) {
      map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (map == MAP_FAILED) return nullptr;
    auto table = std::unique_ptr<SymbolTable>(new SymbolTable(static_cast<const char*>(map), static_cast<size_t>(st.st_size)));
    if (!table->Index()) return nullptr;
    return table;
  }
  ~SymbolTable() { ::munmap(const_cast<char*>(data_), size_); }

  // The function holding `address`, given as the module sees it.
  std::optional<Symbol> Find(uint64_t address) const {
    std::optional<Symbol> best;
    for (size_t i = 0; i < symbol_count_; ++i) {
      Elf64_Sym s;
      std::memcpy(&s, data_ + symbols_ + i * sizeof(Elf64_Sym), sizeof s);
      if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 || address < s.st_value) continue;
      if (address >= s.st_value + (s.st_size == 0 ? 1 : s.st_size)) continue;
      if (s.st_name >= strings_size_) continue;
      const char* name = data_ + strings_ + s.st_name;
      best = Symbol{std::string_view(name, ::strnlen(name, strings_size_ - s.st_name)), s.st_value};
      break;
    }
    return best;
  }
  // Position-independent modules give their symbols relative to the load address.
  bool relative() const { return relative_; }

 private:
  SymbolTable(const char* data, size_t size) : data_(data), size_(size) {}

  bool Index() {
    Elf64_Ehdr eh;
    std::memcpy(&eh, data_, sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return false;
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff > size_ ||
        eh.e_shnum > (size_ - eh.e_shoff) / sizeof(Elf64_Shdr)) {
      return false;
    }
    relative_ = eh.e_type == ET_DYN;
    for (size_t i = 0; i < eh.e_shnum; ++i) {
      Elf64_Shdr sh;
      std::memcpy(&sh, data_ + eh.e_shoff + i * sizeof sh, sizeof sh);
      if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= eh.e_shnum) continue;
      Elf64_Shdr str;
      std::memcpy(&str, data_ + eh.e_shoff + sh.sh_link * sizeof str, sizeof str);
      if (sh.sh_offset > size_ || sh.sh_size > size_ - sh.sh_offset || str.sh_offset > size_ ||
          str.sh_size > size_ - str.sh_offset) {
        return false;
      }
      symbols_ = sh.sh_offset;
      symbol_count_ = sh.sh_size / sizeof(Elf64_Sym);
      strings_ = str.sh_offset;
      strings_size_ = str.sh_size;
      return true;
    }
    return false;
  }

  const char* const data_;
  const size_t size_;
  bool relative_ = false;
  size_t symbols_ = 0, symbol_count_ = 0, strings_ = 0, strings_size_ = 0;
};

// The function holding `address` (absolute, as is the symbol's start) in the
// module loaded at `base`. The symbol tables read so far are kept by module
// path; a module without one maps to null. Leaked on purpose, like the logger's backend: errors may be logged
// from static destructors.
std::optional<SymbolTable::Symbol> FindInModule(const char* module, uint64_t address, uint64_t base) {
  static auto* mu = new std::mutex();
  static auto* tables = new std::map<std::string, std::unique_ptr<SymbolTable>, std::less<>>();
  std::lock_guard lock(*mu);
  auto it = tables->find(std::string_view(module));
  if (it == tables->end()) it = tables->emplace(module, SymbolTable::Open(module)).first;
  if (!it->second) return std::nullopt;
  const uint64_t shift = it->second->relative() ? base : 0;
  auto sym = it->second->Find(address - shift);
  if (sym) sym->start += shift;
  return sym;
}

std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, FreeDeleter> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status));
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

struct Frame {
  std::string function;  // empty: not resolved
  std::string location;
};

// The address as the module's own file gives it, which `addr2line -e module`
// takes: relative to the load address for a position-independent module (a
// shared object, a PIE program), absolute otherwise. The module's ELF header
// is mapped at its load address.
uint64_t ModuleAddress(uint64_t pc, const Dl_info& info) {
  const auto base = reinterpret_cast<uint64_t>(info.dli_fbase);
  Elf64_Half type = ET_DYN;
  std::memcpy(&type, static_cast<const char*>(info.dli_fbase) + offsetof(Elf64_Ehdr, e_type), sizeof type);
  return type == ET_DYN ? pc - base : pc;
}

Frame Resolve(void* address) {
  Dl_info info = {};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  const auto pc = reinterpret_cast<uint64_t>(address);
  const auto base = reinterpret_cast<uint64_t>(info.dli_fbase);
  const std::string module = info.dli_fname[0] != '\0' ? info.dli_fname : "?";
  // The name a reader knows the function by; the mangled symbol would only
  // repeat it less readably.
  const std::string location = module + "+" + Hex(ModuleAddress(pc, info));
  if (info.dli_sname != nullptr) return {Demangle(info.dli_sname), location};
  // A return address may be one past its function's end: look up the call.
  // Only the program itself is named by a relative path (or none), which a
  // change of directory would break.
  const char* path = info.dli_fname[0] == '/' ? info.dli_fname : "/proc/self/exe";
  auto sym = FindInModule(path, pc - 1, base);
  if (!sym) return {};
  return {Demangle(std::string(sym->name).c_str()), location};
}

}  // namespace

std::string CurrentStackTrace() {
  void* addresses[kMaxFrames];
  const int n = backtrace(addresses, kMaxFrames);
  std::string out;
  bool leading = true;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    Frame f = Resolve(addresses[i]);
    if (f.function.empty()) continue;  // a frame without a name helps no one
    // A template's name starts with its return type; the parameters may name
    // our types too, so look only before them.
    if (leading && f.function.substr(0, f.function.find('(')).find("mv::log::") != std::string::npos) continue;
    leading = false;
    if (!out.empty()) out += '\n';
    out += f.function;
    out += "\n\t";
    out += f.location;
  }
  return out;
}

}  // namespace mv::log
