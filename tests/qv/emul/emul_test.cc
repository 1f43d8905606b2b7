// The emulation switchboard: selection, lists, default target and the
// optional hooks' defaults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qv/link/qvemul.h"
#include "qv/msg/config.h"

namespace {

// Drives the emulation switchboard by name and reads the result from emul_current, the default
// target, the printed lists or the exit message. Printed lists pass through this helper, which
// lets the printer write to a temporary file, takes the end position as the size, rewinds and
// reads the text back. The current emulation and the VOKTARGET variable are shared by the whole
// process, so tests that depend on the variable set or clear it first, and the hook test restores
// the emulation it replaces.
std::string captured(void (*print)(FILE *)) {
  FILE *stream = std::tmpfile();
  print(stream);
  long size = std::ftell(stream);
  std::rewind(stream);
  std::string text(static_cast<size_t>(size), '\0');
  text.resize(std::fread(text.data(), 1, text.size(), stream));
  std::fclose(stream);
  return text;
}

TEST(Emulation, SelectionByNameWithOptionalPrefix) {
  struct Case {
    const char *name;
    const char *selected;
    const char *target;
  } cases[] = {
      {"elf32ppc", "elf32ppc", "elf32-powerpc"},
      {"elf32ppclinux", "elf32ppclinux", "elf32-powerpc"},
      {"elf32ppcsim", "elf32ppcsim", "elf32-powerpc"},
      {"elf32lppc", "elf32lppc", "elf32-powerpcle"},
      {"elf32lppclinux", "elf32lppclinux", "elf32-powerpcle"},
      {"kqvelf32lppcsim", "elf32lppcsim", "elf32-powerpcle"},
  };
  // A value left in the environment would replace the targets expected below.
  unsetenv("VOKTARGET");
  for (const Case &c : cases) {
    emul_select(c.name);
    EXPECT_STREQ(emul_current->name, c.selected);
    EXPECT_STREQ(emul_default_target_name(0, nullptr), c.target);
  }
}

TEST(Emulation, TargetFromEnvironmentWins) {
  setenv("VOKTARGET", "binary", 1);
  for (const char *name : {"elf32ppc", "elf32lppc"}) {
    emul_select(name);
    EXPECT_STREQ(emul_default_target_name(0, nullptr), "binary");
  }
  unsetenv("VOKTARGET");
}

TEST(Emulation, UnknownNameListsTheEmulations) {
  qv_program_name = "qv";
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test program.
  EXPECT_EXIT(emul_select("elf64ppc"), testing::ExitedWithCode(1),
              "^qv: unrecognised emulation mode: elf64ppc\nSupported emulations: elf32ppc "
              "elf32ppclinux elf32ppcsim elf32lppc elf32lppclinux elf32lppcsim\n");
  // The optional prefix is removed before the lookup, which leaves an empty name and nothing after
  // the colon.
  EXPECT_EXIT(emul_select("kqv"), testing::ExitedWithCode(1),
              "unrecognised emulation mode: \n");
  // Names are matched with regard to case.
  EXPECT_EXIT(emul_select("ELF32PPC"), testing::ExitedWithCode(1), "mode: ELF32PPC\n");
}

TEST(Emulation, Lists) {
  EXPECT_EQ(captured(emul_list_emulations),
            "elf32ppc elf32ppclinux elf32ppcsim elf32lppc elf32lppclinux elf32lppcsim");
  // Every emulation has options of its own: each is named before them.
  const std::string options = captured(emul_list_options);
  for (const char *name : {"elf32ppc: \n", "elf32lppcsim: \n"}) EXPECT_NE(options.find(name), std::string::npos);
  EXPECT_EQ(options.find("no emulation specific options"), std::string::npos);
}

TEST(Emulation, OptionalHooksHaveQuietDefaults) {
  // An emulation that fills only its name and target: every optional hook
  // takes the quiet default.
  qv_emulation bare{};
  bare.name = "bare";
  bare.target = "binary";
  const qv_emulation *saved = emul_current;
  emul_current = &bare;
  EXPECT_FALSE(emul_handle_extra_option(301));
  EXPECT_FALSE(emul_preparse_arguments(0, nullptr));
  EXPECT_FALSE(emul_known_input_file(nullptr));
  EXPECT_FALSE(emul_unknown_input_file(nullptr));
  EXPECT_FALSE(emul_open_shared_library("", nullptr, nullptr));
  EXPECT_EQ(emul_place_orphan_section(nullptr, ".x", 0), nullptr);
  EXPECT_EQ(emul_search_library_candidates("", nullptr), 0);
  // These two return nothing; the check is that they come back although the emulation has no hook
  // for them.
  emul_make_output_sections();
  emul_define_symbols();
  // bare is local, so leaving it selected would leave a dangling pointer.
  emul_current = saved;
}

}  // namespace
