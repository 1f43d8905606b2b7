/*
 * Turns the parts collected by the `ProgramLine` setters into one linker argument list. In `to`,
 * the link kind chooses its options and its start and end files, and the pieces are then joined in
 * link order. `c_program_line` takes the same path with the default parts, and
 * `have_dynamic_c_library` lets a test ask beforehand whether key files are installed.
 */
#include "ppc_programs.h"

namespace ppc_programs {

namespace {

namespace fs = std::filesystem;

std::string lib_file(const char *name) { return (kPpcLibDir / name).string(); }
std::string gcc_file(const char *name) { return (testkit::kPpcGccLib / name).string(); }

}  // namespace

// Lookup by argument type searches only std for these vectors, so code outside this namespace
// needs a using declaration.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> ProgramLine::to(const fs::path &output) const {
  std::vector<std::string> args = {"-m", emulation_};
  if (!sysroot_.empty()) args.push_back("--sysroot=" + sysroot_);
  std::vector<std::string> start, end;
  switch (kind_) {
    case LinkKind::executable:
      args.insert(args.end(), {"-dynamic-linker", "/lib/ld.so.1"});
      start = {lib_file("crt1.o"), lib_file("crti.o"), gcc_file("crtbegin.o")};
      end = {gcc_file("crtend.o")};
      break;
    case LinkKind::pie:
      args.insert(args.end(), {"-dynamic-linker", "/lib/ld.so.1", "-pie"});
      start = {lib_file("Scrt1.o"), lib_file("crti.o"), gcc_file("crtbeginS.o")};
      end = {gcc_file("crtendS.o")};
      break;
    case LinkKind::shared:
      args.push_back("-shared");
      // A shared library has no `_start` of its own, so no crt1.o variant is given.
      start = {lib_file("crti.o"), gcc_file("crtbeginS.o")};
      end = {gcc_file("crtendS.o")};
      break;
    case LinkKind::static_executable:
      args.push_back("-static");
      start = {lib_file("crt1.o"), lib_file("crti.o"), gcc_file("crtbeginT.o")};
      end = {gcc_file("crtend.o")};
      break;
  }
  // Closes the .init and .fini code opened by crti.o, so it comes last for every kind.
  end.push_back(lib_file("crtn.o"));
  args = args + options_ + start + inputs_;
  for (const std::string &dir : search_) args.push_back("-L" + dir);
  return args + libraries_ + end + std::vector<std::string>{"-o", output.string()};
}

std::vector<std::string> c_program_line(const std::vector<std::string> &inputs,
                                        const fs::path &output, bool pie) {
  return ProgramLine().kind(pie ? LinkKind::pie : LinkKind::executable).inputs(inputs).to(output);
}

bool have_dynamic_c_library() {
  return fs::exists(kPpcLibDir / "libc.so.6") && fs::exists(kPpcLibDir / "crt1.o") &&
         fs::exists(testkit::kPpcGccLib / "crtbegin.o");
}

}  // namespace ppc_programs
