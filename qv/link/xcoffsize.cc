// The XCOFF sizing step of links whose output is XCOFF: it must run before
// the sections are laid out, since it sizes the loader section and the
// linker-made glue, TOC and descriptor sections and collects csects.
// --export-dynamic exports every global the objects define (names that
// begin with a dot or an underscore excepted), so that shared modules can
// have exports.
#include "qv/link/xcoffsize.h"

#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvlang_builders.h"
#include "zem/xcoff/xcofflink.h"

namespace {
// Module types: "1L" for an executable, "SR" for a shared module.
constexpr uint16_t kExecutableModule = ('1' << 8) | 'L';
constexpr uint16_t kSharedModule = ('S' << 8) | 'R';
}  // namespace

void xcoff_size_output() {
  zem_file *output = qv_link_params.output;
  if (output == nullptr || output->target->flavour != ZEM_FLAVOUR_XCOFF) return;
  const char *entry = lang_entry_symbol != nullptr ? lang_entry_symbol : lang_default_entry_symbol;
  // The ELF emulations name _init and _fini by default; an XCOFF module
  // runs no such functions without a run-time initialisation object.
  const char *init = qv_link_params.init_function, *fini = qv_link_params.fini_function;
  qv_link_params.init_function = qv_link_params.fini_function = nullptr;
  zem_section_record *special[6];
  const bool ok = xcoff_size_dynamic_sections(
      output, &qv_link_params, "", entry, 0, 0, 0, qv_link_params.gc_sections,
      qv_link_params.output_kind == ZEM_OUTPUT_SHARED ? kSharedModule : kExecutableModule, true,
      qv_link_params.export_dynamic ? XCOFF_EXPALL : 0u, special, false);
  qv_link_params.init_function = init;
  qv_link_params.fini_function = fini;
  if (!ok) msg_einfo(_("%F%P: failed to size the XCOFF output: %E\n"));
}
