// XCOFF links through qv and a way to run what they make: no AIX system is
// here, but the code is the 32-bit PowerPC that qemu-ppc runs. The linked
// executable's .text, .data and .bss are placed at their addresses in a
// freestanding ELF program that qv builds from those bytes (-b binary under
// a generated script), with a start stub that calls the entry through its
// function descriptor and exits with the result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testkit.h"

namespace xcoff_programs {

namespace fs = std::filesystem;

// The link scripts shipped for XCOFF links: executables and shared modules,
// or relocatable outputs.
fs::path link_script(bool relocatable = false);

// qv -b aixcoff-rs6000 --oformat aixcoff-rs6000 -T SCRIPT OPTIONS INPUTS -o OUTPUT
// (the relocatable script when OPTIONS hold -r)
std::vector<std::string> link_line(const std::vector<std::string> &inputs, const fs::path &output,
                                   const std::vector<std::string> &options = {"-e", "main"});

struct Section {
  std::string name;
  uint32_t address = 0, size = 0, offset = 0, relocs = 0, reloc_offset = 0;
};
struct Image {
  uint32_t entry = 0;  // the entry's function descriptor
  uint32_t toc = 0;
  std::vector<Section> sections;
  const Section *find(const std::string &name) const;
};
// The headers of a linked XCOFF file; fails the test when they are unreadable.
Image read_image(const fs::path &file);

// Wraps and runs a linked XCOFF executable; returns the exit status.
int run_wrapped(const fs::path &dir, const fs::path &executable);

// Compiles each C source in `sources` (name, text) for AIX into `dir`/aix
// and for Linux into `dir`/linux; returns the AIX objects, and the Linux
// ones through `linux_objects`. AIX code is built for the base PowerPC
// instruction set, which qemu-ppc runs.
std::vector<std::string> compile_both(const fs::path &dir,
                                      const std::vector<std::pair<std::string, std::string>> &sources,
                                      std::vector<std::string> *linux_objects,
                                      const std::vector<std::string> &flags = {"-O2"});

// Runs the Linux build of a program, linked by qv as a freestanding ELF
// program whose start calls main and exits with its result.
int run_linux_reference(const fs::path &dir, const std::vector<std::string> &objects);

}  // namespace xcoff_programs
