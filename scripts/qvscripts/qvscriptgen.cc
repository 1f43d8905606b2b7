// Writes the script files of the two sim emulations into a folder: the
// thirteen kinds each, from the built-in texts of the embedded flavour in
// the emulation's byte order.
#include <cstdio>
#include <string>

#include "qv/emul/ppcscripts.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 1;
  }
  struct Emulation {
    const char *name;
    bool little_endian;
  };
  for (const Emulation &e : {Emulation{"elf32ppcsim", false}, Emulation{"elf32lppcsim", true}}) {
    for (unsigned k = 0; k < kPpcScriptKindCount; ++k) {
      auto kind = static_cast<ppc_script_kind>(k);
      const std::string path = std::string(argv[1]) + "/" + e.name + ppc_script_suffix(kind);
      FILE *file = std::fopen(path.c_str(), "w");
      if (file == nullptr ||
          std::fputs(ppc_script_text(kind, ppc_script_flavour::embedded, e.little_endian), file) < 0 ||
          std::fclose(file) != 0) {
        std::perror(path.c_str());
        return 1;
      }
    }
  }
  return 0;
}
