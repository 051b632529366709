// Call stacks: capture with glibc's backtrace() (a cheap walk of return addresses), resolution
// with libdw only when a stack is printed. libdw reads the DWARF of the running process in-process
// and gives function, file and line, inlined calls included; backtrace_symbols gives no files or
// lines, and boost.stacktrace would need addr2line child processes or an unpackaged libbacktrace.
#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "errors/errors.hpp"

namespace zandrel::errors {

namespace {

constexpr const char* kUnknown = "unknown";

std::string Demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return name;
  std::string result(demangled);
  std::free(demangled);
  return result;
}

const char* StringAttr(Dwarf_Die* die, unsigned int name) {
  Dwarf_Attribute attr;
  return dwarf_formstring(dwarf_attr_integrate(die, name, &attr));
}

// The DIE that declares a function: concrete and inlined instances point to it through their
// abstract-origin or declaration link (libdw follows the same two when it integrates attributes).
Dwarf_Die Declaration(Dwarf_Die die) {
  for (int i = 0; i < 8; ++i) {
    Dwarf_Attribute attr;
    Dwarf_Die next;
    if ((dwarf_attr(&die, DW_AT_abstract_origin, &attr) != nullptr ||
         dwarf_attr(&die, DW_AT_specification, &attr) != nullptr) &&
        dwarf_formref_die(&attr, &next) != nullptr) {
      die = next;
      continue;
    }
    break;
  }
  return die;
}

// The qualified name of a function ("zandrel::osn::Client::Do"), built from the namespaces and
// classes around its declaration, so that functions with internal linkage (which carry no
// linkage name) are named like the others. Without a plain name, the linkage name demangled.
std::string DieName(Dwarf_Die* die, int depth = 0) {
  Dwarf_Die decl = Declaration(*die);
  const char* plain = dwarf_diename(&decl);
  if (plain == nullptr) {
    const char* linkage = StringAttr(die, DW_AT_linkage_name);
    if (linkage == nullptr) linkage = StringAttr(die, DW_AT_MIPS_linkage_name);
    return linkage != nullptr ? Demangle(linkage) : std::string();
  }
  std::string name = plain;
  Dwarf_Die* scopes = nullptr;
  int n = dwarf_getscopes_die(&decl, &scopes);
  for (int i = 1; i < n; ++i) {
    int tag = dwarf_tag(&scopes[i]);
    const char* scope = dwarf_diename(&scopes[i]);
    if (tag == DW_TAG_namespace) {
      name = std::string(scope != nullptr ? scope : "(anonymous namespace)") + "::" + name;
    } else if (tag == DW_TAG_class_type || tag == DW_TAG_structure_type ||
               tag == DW_TAG_union_type) {
      name = std::string(scope != nullptr ? scope : "(anonymous class)") + "::" + name;
    } else if (tag == DW_TAG_subprogram) {
      // A local class (a lambda's): its function names the rest of the scope.
      std::string outer = depth < 4 ? DieName(&scopes[i], depth + 1) : std::string();
      if (!outer.empty()) name = outer + "::" + name;
      break;
    }
  }
  std::free(scopes);
  return name;
}

Frame MakeFrame(uintptr_t pc, std::string function, const char* file, int line) {
  Frame f;
  f.pc = pc;
  f.function = function.empty() ? kUnknown : std::move(function);
  if (file != nullptr && *file != '\0') {
    // Our own sources are recorded as "zandrel/src/..." (-ffile-prefix-map in the build).
    f.file = file;
    f.line = line;
  } else {
    f.file = kUnknown;
    f.line = 0;
  }
  return f;
}

// One Dwfl session over the modules of this process, kept for the life of the process. libdw
// is not thread-safe, so every lookup holds the mutex; resolved addresses are cached.
class Resolver {
 public:
  static Resolver& Get() {
    static Resolver* resolver = new Resolver();  // never destroyed: used until the very end
    return *resolver;
  }

  std::vector<Frame> Resolve(uintptr_t pc) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cache_.find(pc);
    if (it != cache_.end()) return it->second;
    std::vector<Frame> frames = Lookup(pc);
    cache_.emplace(pc, frames);
    return frames;
  }

 private:
  Resolver() {
    callbacks_.find_elf = dwfl_linux_proc_find_elf;
    // Debug information from the files themselves or from this machine's debug directories,
    // never from debuginfod servers: printing a stack must not wait on the network.
    callbacks_.find_debuginfo = dwfl_build_id_find_debuginfo;
    callbacks_.section_address = nullptr;
    callbacks_.debuginfo_path = &debuginfo_path_;
    dwfl_ = dwfl_begin(&callbacks_);
    Report(false);
  }

  void Report(bool add) {
    if (dwfl_ == nullptr) return;
    if (add) {
      dwfl_report_begin_add(dwfl_);
    } else {
      dwfl_report_begin(dwfl_);
    }
    dwfl_linux_proc_report(dwfl_, getpid());
    dwfl_report_end(dwfl_, nullptr, nullptr);
  }

  std::vector<Frame> Lookup(uintptr_t pc) {
    if (dwfl_ == nullptr || pc == 0) return {MakeFrame(pc, {}, nullptr, 0)};
    // A return address points after the call; the call itself is one byte before.
    Dwarf_Addr addr = pc - 1;
    Dwfl_Module* mod = dwfl_addrmodule(dwfl_, addr);
    if (mod == nullptr) {
      // A library loaded after the session was made.
      Report(true);
      mod = dwfl_addrmodule(dwfl_, addr);
    }
    if (mod == nullptr) return {MakeFrame(pc, {}, nullptr, 0)};

    const char* file = nullptr;
    int line = 0;
    if (Dwfl_Line* l = dwfl_module_getsrc(mod, addr); l != nullptr) {
      file = dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr);
    }

    std::vector<Frame> frames;
    Dwarf_Addr bias = 0;
    if (Dwarf_Die* cudie = dwfl_module_addrdie(mod, addr, &bias); cudie != nullptr) {
      AddDwarfFrames(pc, cudie, addr - bias, file, line, frames);
    }
    if (frames.empty()) {
      // No debug information: the symbol table still names the function.
      frames.push_back(MakeFrame(pc, Demangle(dwfl_module_addrname(mod, addr)), file, line));
    } else if (frames.back().function == kUnknown) {
      frames.back().function = Demangle(dwfl_module_addrname(mod, addr));
      if (frames.back().function.empty()) frames.back().function = kUnknown;
    }
    return frames;
  }

  // One frame for the function containing the address and, innermost first, one for each inlined
  // call that leads to it; an inlined function's caller is shown at the call's file and line.
  static void AddDwarfFrames(uintptr_t pc, Dwarf_Die* cudie, Dwarf_Addr addr, const char* file,
                             int line, std::vector<Frame>& frames) {
    Dwarf_Die* found = nullptr;
    int n = dwarf_getscopes(cudie, addr, &found);
    if (n <= 0) {
      std::free(found);
      return;
    }
    // dwarf_getscopes continues an inlined function with the scopes of its abstract origin;
    // the nesting of the concrete code is what the call chain needs.
    Dwarf_Die innermost = found[0];
    std::free(found);
    Dwarf_Die* scopes = nullptr;
    n = dwarf_getscopes_die(&innermost, &scopes);
    Dwarf_Files* files = nullptr;
    if (dwarf_getsrcfiles(cudie, &files, nullptr) != 0) files = nullptr;
    for (int i = 0; i < n; ++i) {
      int tag = dwarf_tag(&scopes[i]);
      if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine) continue;
      frames.push_back(MakeFrame(pc, DieName(&scopes[i]), file, line));
      if (tag == DW_TAG_subprogram) break;
      Dwarf_Attribute attr;
      Dwarf_Word value = 0;
      file = nullptr;
      line = 0;
      if (files != nullptr &&
          dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_file, &attr), &value) == 0) {
        file = dwarf_filesrc(files, value, nullptr, nullptr);
      }
      if (dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_line, &attr), &value) == 0) {
        line = static_cast<int>(value);
      }
    }
    std::free(scopes);
  }

  std::mutex mu_;
  Dwfl_Callbacks callbacks_{};
  char* debuginfo_path_ = nullptr;
  Dwfl* dwfl_ = nullptr;
  std::unordered_map<uintptr_t, std::vector<Frame>> cache_;
};

std::string JoinFrames(const std::vector<Frame>& frames, std::string (Frame::*form)() const) {
  std::string out = "[";
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) out += ' ';
    out += (frames[i].*form)();
  }
  out += ']';
  return out;
}

}  // namespace

std::string Frame::Verbose() const { return VerboseFile() + ":" + LineNumber(); }

std::string Frame::FileBase() const {
  if (file.empty()) return ".";
  auto slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

std::string Frame::VerboseFile() const { return function + "\n\t" + file; }

std::string Frame::ShortName() const {
  std::string name = function;
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (auto dot = name.find('.'); dot != std::string::npos) name = name.substr(dot + 1);
  return name;
}

std::string Frame::LineNumber() const { return std::to_string(line); }

std::string Frame::Default() const { return FileBase() + ":" + LineNumber(); }

std::string Frame::MarshalText() const {
  if (function.empty() || function == kUnknown) return kUnknown;
  return function + " " + file + ":" + LineNumber();
}

std::string FramesDefault(const std::vector<Frame>& frames) {
  return JoinFrames(frames, &Frame::Default);
}

std::string FramesFile(const std::vector<Frame>& frames) {
  return JoinFrames(frames, &Frame::FileBase);
}

std::string FramesVerbose(const std::vector<Frame>& frames) {
  std::string out;
  for (const Frame& f : frames) out += "\n" + f.Verbose();
  return out;
}

[[gnu::noinline]] std::shared_ptr<const Stack> Stack::Capture(int skip) {
  constexpr int kMaxSkip = 16;
  constexpr int kSlack = 4;  // frames of backtrace() itself or of a wrapper around it
  skip = std::clamp(skip, 0, kMaxSkip);
  std::array<void*, kSlack + 1 + kMaxSkip + kMaxFrames> buffer{};
  int n = backtrace(buffer.data(), static_cast<int>(buffer.size()));
  // The walk starts inside this function, or inside a wrapper that a sanitizer put around
  // backtrace(); the caller's frame is the one at our return address.
  void* caller = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < std::min(n, kSlack + 1); ++i) {
    if (buffer[static_cast<size_t>(i)] == caller) {
      first = i;
      break;
    }
  }
  first += skip;
  auto stack = std::make_shared<Stack>();
  for (int i = first; i < std::min(n, first + kMaxFrames); ++i) {
    stack->pcs_.push_back(reinterpret_cast<uintptr_t>(buffer[static_cast<size_t>(i)]));
  }
  return stack;
}

std::shared_ptr<const Stack> Stack::FromAddresses(std::vector<uintptr_t> pcs) {
  auto stack = std::make_shared<Stack>();
  stack->pcs_ = std::move(pcs);
  return stack;
}

std::shared_ptr<const Stack> Stack::Empty() {
  static const std::shared_ptr<const Stack> empty = std::make_shared<Stack>();
  return empty;
}

namespace {

// The thread library's frames that start a thread's function: nothing of ours lies below them.
bool IsThreadStart(const std::string& function) {
  return function.rfind("std::thread::", 0) == 0 || function == "execute_native_thread_routine" ||
         function == "start_thread" || function == "clone" || function == "clone3";
}

}  // namespace

std::vector<Frame> Stack::StackTrace() const {
  std::vector<Frame> frames;
  if (pcs_.empty()) return frames;
  Resolver& resolver = Resolver::Get();
  for (uintptr_t pc : pcs_) {
    for (Frame& f : resolver.Resolve(pc)) {
      // A worker's stack ends at the function its thread was started with.
      if (IsThreadStart(f.function)) {
        while (!frames.empty() && frames.back().function.rfind("std::__invoke", 0) == 0) {
          frames.pop_back();
        }
        return frames;
      }
      frames.push_back(std::move(f));
    }
  }
  return frames;
}

std::string Stack::Verbose() const {
  std::string out;
  for (const Frame& f : StackTrace()) {
    out += "\n" + f.Verbose();
    // The entry point's frame is the last one shown: what lies below it is the C run-time.
    if (f.function == "main") break;
  }
  return out;
}

std::string Stack::Default() const { return FramesDefault(StackTrace()); }

}  // namespace zandrel::errors
