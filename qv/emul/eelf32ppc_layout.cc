// The hooks that frame the layout of the PowerPC emulations. Before it:
// TLS optimisation, the script's symbol assignments, the dynamic sections,
// warning sections and the choice of branch trampolines. After it: the
// unwind and stabs edits, then relaxation and segment mapping until the
// program-header size settles.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qv/emul/eelf32ppc.h"
#include "qv/emul/eelf32ppc_elfops.h"
#include "qv/emul/eelf32ppc_needed.h"
#include "qv/link/layout.h"
#include "qv/link/linkengine.h"
#include "qv/link/qvemul.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvlang.h"
#include "qv/script/qvlang_builders.h"
#include "zem/elf/elf-layout.h"
#include "zem/elf/elf.h"
#include "zem/elflink/elf-eh-frame-ahead.h"
#include "zem/elflink/elf-eh-frame.h"
#include "zem/elflink/elflink-dynamic.h"
#include "zem/elflink/elflink-sections.h"
#include "zem/elflink/elflink.h"
#include "zem/ppc/elf32-ppc-trampolines.h"

// The ELF linker's services that the layout hooks drive.
ppc_emul_elf_ops ppc_emul_elf{.note_script_assignment = zem_elf_note_script_assignment,
                              .prepare_tls_section = _zem_elf_prepare_tls_section,
                              .lay_out_dynamic = zem_elf_lay_out_dynamic,
                              .size_dynsym_hash_dynstr = zem_elf_size_dynsym_hash_dynstr,
                              .start_discarded_info_parse = elf_start_eh_frame_parse_ahead,
                              .drop_discarded_info = zem_elf_drop_discarded_info,
                              .scan_eh_frame_entries = zem_elf_scan_eh_frame_entries,
                              .search_needed_libraries = ppc_emul_search_needed_libraries};

namespace {

constexpr uint32_t kBranchReach = 0x1ffffff;  // a 26-bit branch spans 32 MiB
// The limit on rounds in relax_until_headers_settle, counted down from here; the shrink rule there
// tests the same counter, so changing this number also moves the round from which a smaller header
// table is tolerated.
constexpr int kSegmentMapTries = 10;

// `__ehdr_start` while the dynamic sections are sized: a referenced but
// undefined entry is a defined absolute symbol at 0 for that time.
struct SavedEhdrStart {
  // Null means that nothing was redefined, and restore_ehdr_start then does nothing.
  zem_link_hash_entry *entry = nullptr;
  uint8_t type = 0;
  zem_link_hash_entry *undef_next = nullptr;
  zem_file *undef_owner = nullptr;
  uint32_t value = 0;
};

// Gives `__ehdr_start` a temporary definition so that sizing treats it as a local, hidden symbol
// instead of an unresolved dynamic one. The result must go to restore_ehdr_start once the dynamic
// sections are sized.
SavedEhdrStart define_ehdr_start() {
  SavedEhdrStart saved;
  zem_link_hash_entry *h =
      zem_link_hash_lookup(qv_link_params.hash, "__ehdr_start", false, false, true);
  if (h == nullptr) return saved;
  // An entry outside these four states, such as one an input already defines, keeps its own
  // definition and is returned as nothing to restore.
  if (h->type != ZEM_LINK_NEW && h->type != ZEM_LINK_UNDEFINED && h->type != ZEM_LINK_UNDEFWEAK &&
      h->type != ZEM_LINK_COMMON)
    return saved;
  zem_elf_link_symbol *sym = zem_elf_sym(h);
  _zem_elf_localize_symbol(&qv_link_params, sym, true);
  // Visibility is the low two bits of st_other, so the other bits are kept: 0x60 becomes 0x62.
  // Internal is stricter than hidden and must not be loosened.
  if (zem_elf_visibility(sym->st_other) != ZEM_STV_INTERNAL)
    sym->st_other = static_cast<uint8_t>((sym->st_other & ~3u) | ZEM_STV_HIDDEN);
  // The copy has to come before the three writes below, which replace the type and value that are
  // to be put back.
  saved = {h, h->type, h->undef_next, h->undef_owner, h->def_value};
  h->type = ZEM_LINK_DEFINED;
  h->def_section = &zem_abs_section;
  h->def_value = 0;
  return saved;
}

void restore_ehdr_start(const SavedEhdrStart &saved) {
  if (saved.entry == nullptr) return;
  saved.entry->type = saved.type;
  saved.entry->undef_next = saved.undef_next;
  saved.entry->undef_owner = saved.undef_owner;
  saved.entry->def_value = saved.value;
}

// Records every symbol assigned anywhere inside an expression. Earlier operands are handled by
// recursion and the last one by the loop, so long right-leaning chains do not deepen the stack.
// For `a = b = 4` it records a, moves to the source, records b, and stops at the constant.
void note_exp_assignments(const exp_node *node) {
  while (node != nullptr) {
    switch (node->node_class) {
      case EXP_BINARY:
        note_exp_assignments(node->binary.lhs);
        node = node->binary.rhs;
        break;
      case EXP_TRINARY:
        note_exp_assignments(node->trinary.cond);
        note_exp_assignments(node->trinary.lhs);
        node = node->trinary.rhs;
        break;
      case EXP_UNARY: node = node->unary.child; break;
      case EXP_ASSIGN:
      case EXP_PROVIDE:
      case EXP_PROVIDED:
        // The location counter `.` is no symbol and is skipped, but its right-hand side is still
        // searched. Both EXP_PROVIDE and EXP_PROVIDED are passed on as provided. The service slot
        // is not tested here; ppc_emul_before_layout starts the walk only when it is filled.
        if (std::strcmp(node->assign.dst, ".") != 0 &&
            !ppc_emul_elf.note_script_assignment(qv_link_params.output, &qv_link_params,
                                                 node->assign.dst,
                                                 node->node_class != EXP_ASSIGN,
                                                 node->assign.hidden))
          msg_einfo(_("%P%F: failed to record assignment to %s: %E\n"), node->assign.dst);
        node = node->assign.src;
        break;
      default: return;
    }
  }
}

void note_statement_assignment(lang_node *statement, void *) {
  if (statement->kind == LANG_ASSIGNMENT)
    note_exp_assignments(static_cast<lang_assignment_node *>(statement)->expression);
}

// Every input's DT_AUDIT entries become dependency audits of the output.
void collect_input_audits(ppc_emul e) {
  for (zem_file *input = qv_link_params.input_files; input != nullptr;
       input = static_cast<zem_file *>(input->link_next_or_table)) {
    if (!zem_elf_is_elf_handle(input)) continue;
    const char *audit = zem_elf_data(input)->audit_names;
    if (audit == nullptr || *audit == '\0') continue;
    const char separator = qv_link_params.path_separator;
    // With `:` as separator, `a.so::b.so` gives a.so, then an empty element that is dropped, then
    // b.so, whose length comes from strlen because no separator follows. Each element is copied
    // because it is not null-terminated within the list.
    for (const char *p = audit; *p != '\0';) {
      const char *end = std::strchr(p, separator);
      const size_t length = end ? static_cast<size_t>(end - p) : std::strlen(p);
      if (length != 0) ppc_emul_append_separated(e.state.depaudit, std::string(p, length).c_str(), separator);
      p += length;
      if (*p == separator) ++p;
    }
  }
}

void size_dynamic_sections(ppc_emul e) {
  const char *run_path = qv_run_options.rpath;
  // The environment is consulted only when no run path was given as an option.
  if (run_path == nullptr) run_path = std::getenv("QV_RUN_PATH");
  // This must precede the sizing call, which receives the finished depaudit list.
  collect_input_audits(e);
  if (ppc_emul_elf.lay_out_dynamic == nullptr) return;
  auto text_or_null = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
  zem_section_record *interp = nullptr;
  if (!ppc_emul_elf.lay_out_dynamic(qv_link_params.output, qv_run_options.soname, run_path,
                                    qv_run_options.filter_shlib, text_or_null(e.state.audit),
                                    text_or_null(e.state.depaudit),
                                    qv_run_options.auxiliary_filters, &qv_link_params, &interp))
    msg_einfo(_("%P%F: failed to set dynamic section sizes: %E\n"));
  // The section borrows the option's string instead of copying it, so that string must outlive the
  // writing of the output. The size counts the terminating null: `/lib/ld.so.1` has 12 characters
  // and gives 13.
  if (qv_run_options.interpreter != nullptr && interp != nullptr) {
    interp->contents = reinterpret_cast<uint8_t *>(const_cast<char *>(qv_run_options.interpreter));
    interp->size = static_cast<uint32_t>(std::strlen(qv_run_options.interpreter) + 1);
  }
}

// A `.vok.warning` section of an input is a warning to print, not contents.
void turn_warning_section_into_warning(lang_input_node *node, void *) {
  if (node->just_symbols || node->file == nullptr) return;
  zem_section_record *s = zem_find_section(node->file, ".vok.warning");
  if (s == nullptr) return;
  // The extra zero byte terminates the text, since section contents need not end in one. The
  // buffer lives only until this function returns.
  std::vector<char> text(s->size + 1, '\0');
  if (!zem_read_section_contents(node->file, s, text.data(), 0, s->size))
    msg_einfo(_("%F%B: Can't read contents of section .vok.warning: %E\n"), node->file);
  qv_link_params.callbacks->on_warning(&qv_link_params, text.data(), nullptr, node->file, nullptr,
                                       0);
  // If the output section was already sized, the warning's bytes are taken out again. The
  // comparison keeps the unsigned subtraction from wrapping, and the input size may be cleared
  // only afterwards.
  if (s->output_section != nullptr && s->output_section->size_before_relax >= s->size)
    s->output_section->size_before_relax -= s->size;
  s->size = 0;
  s->flags |= ZEM_SEC_EXCLUDE | ZEM_SEC_KEEP;
}

// Whether the code of the output spans more than a branch can reach.
bool code_out_of_branch_reach() {
  // Addresses are needed before the real layout, so a trial sizing pass is run unless the marking
  // phase is already current. Rewinding the regions afterwards lets the real layout start from
  // their beginning.
  if (exp_eval_state.phase != PHASE_MARK) {
    exp_eval_state.phase = PHASE_MARK;
    exp_eval_state.dataseg.phase = DATASEG_NONE;
    lang_size_sections_pass(nullptr, false);
    lang_rewind_regions();
  }
  bool any = false;
  uint32_t low = 0, high = 0;
  for (const zem_section_record *s = qv_link_params.output->first_section; s != nullptr;
       s = s->next) {
    // Rewinding the regions moved each size aside, to the size before
    // relaxation.
    const uint32_t size = s->size != 0 ? s->size : s->size_before_relax;
    if ((s->flags & (ZEM_SEC_ALLOC | ZEM_SEC_CODE)) != (ZEM_SEC_ALLOC | ZEM_SEC_CODE) || size == 0)
      continue;
    // The last byte is used, not the end, so a section at 0xfffff000 of size 0x1000 yields
    // 0xffffffff and does not wrap to 0. Empty sections were skipped above because subtracting 1
    // would go wrong for them.
    const uint32_t last = s->address + size - 1;
    low = any ? std::min(low, s->address) : s->address;
    high = any ? std::max(high, last) : last;
    any = true;
  }
  // Code filling 0x10000000 to 0x11ffffff differs by exactly 0x1ffffff and is still in reach; one
  // more byte makes it 0x2000000 and the answer true.
  return any && high > low && high - low > kBranchReach;
}

// Modes 0 and 1 turn trampolines on outright, a negative mode does so only when the code is too
// spread out, and a mode above 1 leaves the option as it stands.
void choose_branch_trampolines(ppc_emul e) {
  ppc_link_options &options = e.state.options;
  const int32_t relax = qv_link_params.relax_mode;
  if (relax == 0 || relax == 1)
    options.branch_trampolines = 1;
  else if (relax < 0 && code_out_of_branch_reach())
    options.branch_trampolines = 1;
  // These options do their work in the relaxation pass, so any of them sets the mode to 0, even
  // over a mode above 1.
  if (options.branch_trampolines || options.ppc476_workaround || options.pic_fixup > 0)
    qv_link_params.relax_mode = 0;
}

bool is_ppc_elf_output(const zem_file *output) {
  return output != nullptr && zem_elf_is_elf_handle(output) &&
         zem_elf_hooks_of(output)->format_id == ZEM_ELF_POWERPC_ID;
}

// Relaxation and segment mapping, again until the program-header size
// settles; every round after the first lays out again, so that
// SIZEOF_HEADERS follows the new header table.
void relax_until_headers_settle(bool force) {
  zem_link_params &p = qv_link_params;
  const bool map_segments = zem_elf_is_elf_handle(p.output) && p.output_kind != ZEM_OUTPUT_RELOCATABLE;
  // The caller's force applies to the first round only; the loop step sets it for the later ones.
  for (int tries = kSegmentMapTries;; force = true) {
    lang_relaxation_loop(force);
    if (!map_segments) return;
    zem_elf_output_data *out = zem_elf_data(p.output)->output;
    const uint32_t old_size = out->program_header_size;
    // Without program headers from the script the previous round's map is stale and is rebuilt
    // from nothing; with them the map is kept.
    if (lang_phdr_entries == nullptr) out->segment_map = nullptr;
    if (!zem_elf_build_segment_map(p.output, &p))
      msg_einfo(_("%F%P: map sections to segments failed: %E\n"));
    const uint32_t new_size = out->program_header_size;
    if (new_size == old_size) return;
    // Sizes could alternate for ever, as a smaller table moves sections and brings a segment back.
    // The counter falls from 10 to 6 after four unsettled rounds, so from the fifth on a shrink is
    // accepted: with 0xe0 before and 0xc0 now, 0xe0 stays reserved and the layout stands. Growth
    // always needs another round.
    if (new_size < old_size && tries <= 6) {
      out->program_header_size = old_size;
      return;
    }
    // Reached in the tenth round that still has not settled.
    if (--tries == 0) msg_einfo(_("%P%F: looping in map_segments"));
  }
}

}  // namespace

// The order matters: TLS choices and script assignments come before the dynamic sections are
// sized, and the trampoline choice comes last because it measures the code.
void ppc_emul_before_layout(ppc_emul e) {
  zem_link_params &p = qv_link_params;
  // The parse runs on workers through the layout, which it does not depend on.
  if (ppc_emul_elf.start_discarded_info_parse) ppc_emul_elf.start_discarded_info_parse(p.output, &p);
  if (is_ppc_elf_output(p.output)) {
    zem_section_record *tls = nullptr;
    bool ok = ppc_elf_prepare_tls(p.output, &p, &tls);
    // Optimisation is tried only when there is a thread-local section and the option does not
    // forbid it. A failure in either TLS step abandons the rest of this hook.
    if (ok && tls != nullptr && !e.state.no_tls_optimize) ok = ppc_elf_tls_optimize(p.output, &p);
    if (!ok) {
      msg_einfo(_("%X%P: TLS problem %E\n"));
      return;
    }
  }
  // Stays empty for relocatable or non-ELF links, which makes the later restore harmless.
  SavedEhdrStart ehdr_start;
  if (zem_is_elf_link_table(p.hash)) {
    if (ppc_emul_elf.prepare_tls_section) ppc_emul_elf.prepare_tls_section(p.output, &p);
    if (p.output_kind != ZEM_OUTPUT_RELOCATABLE) ehdr_start = define_ehdr_start();
    if (ppc_emul_elf.note_script_assignment) lang_walk_statements(note_statement_assignment, nullptr);
  }
  size_dynamic_sections(e);
  lang_for_each_loaded_file(turn_warning_section_into_warning, nullptr);
  emul_default_before_layout();
  if (ppc_emul_elf.size_dynsym_hash_dynstr && !ppc_emul_elf.size_dynsym_hash_dynstr(p.output, &p))
    msg_einfo(_("%P%F: failed to set dynamic section sizes: %E\n"));
  // Both dynamic sizing steps have run by now, so the temporary definition can go.
  restore_ehdr_start(ehdr_start);
  ppc_elf_drop_unused_small_data_bases(&p);
  choose_branch_trampolines(e);
}

void ppc_emul_after_layout(ppc_emul) {
  zem_link_params &p = qv_link_params;
  int need = 0;
  // An empty slot counts as no change, and the relaxation rounds below still run.
  if (ppc_emul_elf.drop_discarded_info) need = ppc_emul_elf.drop_discarded_info(p.output, &p);
  if (need < 0) {
    msg_einfo(_("%X%P: .eh_frame/.stab edit: %E\n"));
    return;
  }
  // The first round lays out again only when the edit changed sizes.
  relax_until_headers_settle(need != 0);
  // Relaxation state is still in use until the last round, so this must follow the loop.
  ppc_elf_end_relaxation(&p);
}
