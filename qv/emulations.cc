// The six PowerPC ELF emulations. For now each carries only the linker
// core's generic hooks; their own hooks, options and built-in scripts are
// filled in by the PowerPC emulation layer.
#include "qv/qvemul.h"

namespace {

constexpr qv_emulation generic_emulation(const char *name, const char *target) {
  qv_emulation e{};
  e.script_syslib_command = emul_default_script_syslib_command;
  e.script_hll_command = emul_default_script_hll_command;
  e.after_command_line = emul_default_after_command_line;
  e.after_inputs_opened = emul_default_after_inputs_opened;
  e.after_layout = emul_default_after_layout;
  e.apply_output_arch = emul_default_apply_output_arch;
  e.default_target_name = emul_default_target_from_env;
  e.before_layout = emul_default_before_layout;
  e.name = name;
  e.target = target;
  e.final_checks = emul_default_final_checks;
  return e;
}

constexpr qv_emulation elf32ppc = generic_emulation("elf32ppc", "elf32-powerpc");
constexpr qv_emulation elf32ppclinux = generic_emulation("elf32ppclinux", "elf32-powerpc");
constexpr qv_emulation elf32ppcsim = generic_emulation("elf32ppcsim", "elf32-powerpc");
constexpr qv_emulation elf32lppc = generic_emulation("elf32lppc", "elf32-powerpcle");
constexpr qv_emulation elf32lppclinux = generic_emulation("elf32lppclinux", "elf32-powerpcle");
constexpr qv_emulation elf32lppcsim = generic_emulation("elf32lppcsim", "elf32-powerpcle");

}  // namespace

const qv_emulation *const emul_list[] = {&elf32ppc,  &elf32ppclinux,  &elf32ppcsim,
                                         &elf32lppc, &elf32lppclinux, &elf32lppcsim,
                                         nullptr};
