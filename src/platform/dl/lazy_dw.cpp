// The libdw functions zandrel calls, forwarded to libdw.so.1 loaded on first use: only printing a
// call stack needs it. Without the library every function reports nothing (dwfl_begin returns
// null), and stacks print their frames as unknown.
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>

#include "platform/dl/lazy_library.hpp"

namespace zandrel::platform {

// The local static is built by the first caller while other threads wait, so dlopen runs once. A
// failed load is kept too and is not tried again.
const LazyLibrary& Libdw() {
  static const LazyLibrary library("libdw", "libdw.so.1");
  return library;
}

}  // namespace zandrel::platform

// The real function, resolved once; null when libdw is missing.
#define ZANDREL_REAL(name) \
  static const auto real = zandrel::platform::Libdw().Find<decltype(&::name)>(#name)

extern "C" {

// --- Sessions and modules ---------------------------------------------------------------------

Dwfl* dwfl_begin(const Dwfl_Callbacks* callbacks) {
  // The type comes from the header's declaration, and the symbol is looked up through the
  // library's own handle, so the result is the real function and not this forwarder. A null result
  // is remembered as well.
  ZANDREL_REAL(dwfl_begin);
  return real != nullptr ? real(callbacks) : nullptr;
}

void dwfl_report_begin(Dwfl* dwfl) {
  ZANDREL_REAL(dwfl_report_begin);
  // There is no result to report a missing library with, so the call simply has no effect.
  if (real != nullptr) real(dwfl);
}

void dwfl_report_begin_add(Dwfl* dwfl) {
  ZANDREL_REAL(dwfl_report_begin_add);
  if (real != nullptr) real(dwfl);
}

int dwfl_report_end(Dwfl* dwfl,
                    int (*removed)(Dwfl_Module*, void*, const char*, Dwarf_Addr, void* arg),
                    void* arg) {
  ZANDREL_REAL(dwfl_report_end);
  // libdwfl reports success as 0, so -1 reads as an ordinary failure. The removed callback is then
  // not called.
  return real != nullptr ? real(dwfl, removed, arg) : -1;
}

int dwfl_linux_proc_report(Dwfl* dwfl, pid_t pid) {
  ZANDREL_REAL(dwfl_linux_proc_report);
  return real != nullptr ? real(dwfl, pid) : -1;
}

int dwfl_linux_proc_find_elf(Dwfl_Module* mod, void** userdata, const char* module_name,
                             Dwarf_Addr base, char** file_name, Elf** elfp) {
  ZANDREL_REAL(dwfl_linux_proc_find_elf);
  // As a Dwfl_Callbacks member this returns a file descriptor, so the fallback must be negative: 0
  // would name an open file. file_name and elfp stay unwritten.
  return real != nullptr ? real(mod, userdata, module_name, base, file_name, elfp) : -1;
}

int dwfl_build_id_find_debuginfo(Dwfl_Module* mod, void** userdata, const char* module_name,
                                 Dwarf_Addr base, const char* file_name, const char* debuglink_file,
                                 GElf_Word debuglink_crc, char** debuginfo_file_name) {
  ZANDREL_REAL(dwfl_build_id_find_debuginfo);
  // The same rule for a descriptor holds here: -1 means that no separate debug file was found.
  return real != nullptr ? real(mod, userdata, module_name, base, file_name, debuglink_file,
                                debuglink_crc, debuginfo_file_name)
                         : -1;
}

Dwfl_Module* dwfl_addrmodule(Dwfl* dwfl, Dwarf_Addr address) {
  ZANDREL_REAL(dwfl_addrmodule);
  // Null is also the normal answer for an address outside the reported modules, so callers need no
  // extra case.
  return real != nullptr ? real(dwfl, address) : nullptr;
}

const char* dwfl_module_addrname(Dwfl_Module* mod, GElf_Addr address) {
  ZANDREL_REAL(dwfl_module_addrname);
  return real != nullptr ? real(mod, address) : nullptr;
}

Dwarf_Die* dwfl_module_addrdie(Dwfl_Module* mod, Dwarf_Addr addr, Dwarf_Addr* bias) {
  ZANDREL_REAL(dwfl_module_addrdie);
  // bias is written by the real function only; test the result before using it.
  return real != nullptr ? real(mod, addr, bias) : nullptr;
}

Dwfl_Line* dwfl_module_getsrc(Dwfl_Module* mod, Dwarf_Addr addr) {
  ZANDREL_REAL(dwfl_module_getsrc);
  return real != nullptr ? real(mod, addr) : nullptr;
}

const char* dwfl_lineinfo(Dwfl_Line* line, Dwarf_Addr* addr, int* linep, int* colp,
                          Dwarf_Word* mtime, Dwarf_Word* length) {
  ZANDREL_REAL(dwfl_lineinfo);
  // Without the library linep, colp and the other outputs keep their old values, so they mean
  // something only when the result is not null.
  return real != nullptr ? real(line, addr, linep, colp, mtime, length) : nullptr;
}

// --- Debugging information entries ------------------------------------------------------------

Dwarf_Attribute* dwarf_attr(Dwarf_Die* die, unsigned int search_name, Dwarf_Attribute* result) {
  ZANDREL_REAL(dwarf_attr);
  // Null is what libdw gives for an absent attribute, so a missing library looks like an entry
  // without it.
  return real != nullptr ? real(die, search_name, result) : nullptr;
}

Dwarf_Attribute* dwarf_attr_integrate(Dwarf_Die* die, unsigned int search_name,
                                      Dwarf_Attribute* result) {
  ZANDREL_REAL(dwarf_attr_integrate);
  return real != nullptr ? real(die, search_name, result) : nullptr;
}

const char* dwarf_diename(Dwarf_Die* die) {
  ZANDREL_REAL(dwarf_diename);
  return real != nullptr ? real(die) : nullptr;
}

int dwarf_tag(Dwarf_Die* die) {
  ZANDREL_REAL(dwarf_tag);
  // DWARF tags are positive codes, so -1 equals none of them and comparisons with DW_TAG constants
  // fail.
  return real != nullptr ? real(die) : -1;
}

Dwarf_Die* dwarf_formref_die(Dwarf_Attribute* attr, Dwarf_Die* die_mem) {
  ZANDREL_REAL(dwarf_formref_die);
  return real != nullptr ? real(attr, die_mem) : nullptr;
}

const char* dwarf_formstring(Dwarf_Attribute* attr) {
  ZANDREL_REAL(dwarf_formstring);
  return real != nullptr ? real(attr) : nullptr;
}

int dwarf_formudata(Dwarf_Attribute* attr, Dwarf_Word* return_uval) {
  ZANDREL_REAL(dwarf_formudata);
  // A result other than 0 means that return_uval was not set.
  return real != nullptr ? real(attr, return_uval) : -1;
}

int dwarf_getscopes(Dwarf_Die* cudie, Dwarf_Addr pc, Dwarf_Die** scopes) {
  ZANDREL_REAL(dwarf_getscopes);
  // The real function returns the number of scopes and allocates the array, which the caller must
  // free. With -1 nothing was allocated and scopes is untouched.
  return real != nullptr ? real(cudie, pc, scopes) : -1;
}

int dwarf_getscopes_die(Dwarf_Die* die, Dwarf_Die** scopes) {
  ZANDREL_REAL(dwarf_getscopes_die);
  // Count and ownership of the array work as in dwarf_getscopes.
  return real != nullptr ? real(die, scopes) : -1;
}

int dwarf_getsrcfiles(Dwarf_Die* cudie, Dwarf_Files** files, size_t* nfiles) {
  ZANDREL_REAL(dwarf_getsrcfiles);
  // On -1 neither files nor nfiles is set, so there is no table to pass to dwarf_filesrc.
  return real != nullptr ? real(cudie, files, nfiles) : -1;
}

const char* dwarf_filesrc(Dwarf_Files* file, size_t idx, Dwarf_Word* mtime, Dwarf_Word* length) {
  ZANDREL_REAL(dwarf_filesrc);
  return real != nullptr ? real(file, idx, mtime, length) : nullptr;
}

}  // extern "C"
