// Command lines of C and C++ programs and libraries linked against the
// cross C library, laid out as a compiler driver gives them (the start
// files around the inputs, then the search directories and libraries, then
// the end files), and the small sample programs that several tests link.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testkit.h"

namespace ppc_programs {

// The cross C library's own directory: start files and libraries.
inline const std::filesystem::path kPpcLibDir = testkit::kPpcSysroot / "lib";

// What the link makes; it picks the start and end files and the options
// of the kind.
enum class LinkKind { executable, pie, shared, static_executable };

// The parts of a command line, each with the usual default; the setters
// chain.
class ProgramLine {
 public:
  ProgramLine &kind(LinkKind kind) {
    kind_ = kind;
    return *this;
  }
  ProgramLine &emulation(std::string emulation) {
    emulation_ = std::move(emulation);
    return *this;
  }
  // Given as --sysroot= unless empty.
  ProgramLine &sysroot(std::string sysroot) {
    sysroot_ = std::move(sysroot);
    return *this;
  }
  // Options after those of the kind, before the start files.
  ProgramLine &options(std::vector<std::string> options) {
    options_ = std::move(options);
    return *this;
  }
  // The objects and libraries of the program itself, and any options among them.
  ProgramLine &inputs(std::vector<std::string> inputs) {
    inputs_ = std::move(inputs);
    return *this;
  }
  // Searched with -L, after the inputs.
  ProgramLine &search(std::vector<std::string> search) {
    search_ = std::move(search);
    return *this;
  }
  ProgramLine &libraries(std::vector<std::string> libraries) {
    libraries_ = std::move(libraries);
    return *this;
  }

  // -m EMULATION [--sysroot=] [-dynamic-linker /lib/ld.so.1] [-pie|-shared|-static]
  // OPTIONS START-FILES INPUTS -L... LIBRARIES END-FILES -o OUTPUT
  std::vector<std::string> to(const std::filesystem::path &output) const;

 private:
  LinkKind kind_ = LinkKind::executable;
  std::string emulation_ = "elf32ppclinux";
  std::string sysroot_ = testkit::kPpcSysroot.string();
  std::vector<std::string> options_;
  std::vector<std::string> inputs_;
  std::vector<std::string> search_ = {kPpcLibDir.string(), testkit::kPpcGccLib.string()};
  std::vector<std::string> libraries_ = {"-lc"};
};

// The classic dynamic C program around `inputs`, under the cross sysroot.
std::vector<std::string> c_program_line(const std::vector<std::string> &inputs,
                                        const std::filesystem::path &output, bool pie = false);

// A C program against the C library that prints "hello 42" and "shown 7"
// and exits with 3; `stdout` lives in the C library, so a non-PIC program
// gets a copy of it.
inline constexpr const char *kHelloProgram = R"(#include <stdio.h>
int shown = 7;
int main(void) {
  printf("hello %d\n", 42);
  fprintf(stdout, "shown %d\n", shown);
  return 3;
}
)";

// The freestanding programs' system calls: sc(number, three arguments).
inline constexpr const char *kSystemCall = R"(
static long sc(long n, long a, long b, long c) {
  register long r0 __asm__("r0") = n; register long r3 __asm__("r3") = a;
  register long r4 __asm__("r4") = b; register long r5 __asm__("r5") = c;
  __asm__ volatile("sc" : "+r"(r3) : "r"(r0), "r"(r4), "r"(r5) : "memory", "cr0");
  return r3;
}
)";

// A freestanding program: writes "hello from ppc" with the write system
// call and exits with 42, a status computed from initialised data, so that
// code, read-only data and data all have to be placed and relocated right.
inline constexpr const char *kFreestandingProgram = R"(
static const char message[] = "hello from ppc\n";
int counter = 38;
void _start(void) {
  register long r0 __asm__("r0") = 4;
  register long r3 __asm__("r3") = 1;
  register long r4 __asm__("r4") = (long)message;
  register long r5 __asm__("r5") = sizeof message - 1;
  __asm__ volatile("sc" : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5) :: "memory", "cr0", "ctr");
  r0 = 1;
  r3 = counter + 4;
  __asm__ volatile("sc" : "+r"(r0), "+r"(r3) :: "memory", "cr0");
  for (;;) {}
}
)";

// Whether the cross C library is installed for dynamic links.
bool have_dynamic_c_library();

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b);

}  // namespace ppc_programs

// Skips a test of a dynamic program that cannot be built and run here.
#define REQUIRE_DYNAMIC_TOOLS()                                                         \
  do {                                                                                  \
    REQUIRE_TOOL("clang-19");                                                           \
    REQUIRE_TOOL("qemu-ppc");                                                           \
    REQUIRE_TOOL("llvm-readelf-19");                                                    \
    if (!ppc_programs::have_dynamic_c_library()) GTEST_SKIP() << "no cross C library"; \
  } while (0)
