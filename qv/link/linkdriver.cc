// The link driver: opens the output, loads the inputs, lets the emulation
// intervene between the phases, runs the layout phases in order, and checks
// the result (overlapping sections, regions, required symbols, the entry).
#include "qv/link/linkdriver.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host.h"
#include "qv/link/ctorsets.h"
#include "qv/link/inputs.h"
#include "qv/link/inputs_ahead.h"
#include "qv/link/layout.h"
#include "qv/link/plugin_host.h"
#include "qv/link/qvemul.h"
#include "qv/link/qvfile.h"
#include "qv/link/select.h"
#include "qv/link/xcoffsize.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvexp.h"
#include "qv/script/qvlang.h"
#include "qv/script/qvlang_builders.h"
#include "qv/script/qvversion.h"
#include "support/checked_alloc.h"
#include "zem/core/linker.h"
#include "zem/core/linker_services.h"
#include "zem/core/zem.h"
#include "zem/elf/elf-layout.h"
#include "zem/elf/elf-private-values.h"

// Runs a link from start to finish as a fixed table of phases, which lang_link_driver walks and
// times. The phases take no arguments and hand work on through globals, chiefly qv_link_params
// (output, hash table), the script's statement lists and the chain of loaded inputs, so their
// order matters. Layout work is reached through the lang_layout function table, and script
// expressions reach the link hash table through exp_link, which open_output connects. Symbol
// requests made before the output exists wait in a module list until the first phase enters them
// in the hash table.
const char *lang_current_target;
// Base-two logarithm of the output's octets per byte. Shifting a section size right by it turns
// octets into address units: with 2 octets per byte the shift is 1, and 0x200 octets span 0x100
// addresses. It is valid once phase_open_output has opened the output.
uint32_t lang_octet_shift;

namespace {

// The program-header type of an interpreter header: sections never
// inherit it.
constexpr uint32_t kPhdrInterpreter = 3;

// Names from -u, EXTERN and the entry handling, newest first.
zem_symbol_name_node *undefined_requests;
// Set by lang_add_undefined_request and read by set_entry_address, where such a request can stand
// in for an entry symbol in a relocatable link with section garbage collection.
bool undefined_from_command_line = false;
// Names of --require-defined, in order.
std::vector<const char *> required_symbols;

// ---- the expression machinery's view of the link hash table ----

zem_link_hash_table *hash() { return qv_link_params.hash; }

// Copies the state of a hash entry into the expression evaluator's own record. On false, *info is
// left untouched. On true, section and value mean something only if info->defined is set; a weak
// definition counts as defined.
bool exp_lookup(const char *name, bool create, bool wrap, exp_symbol_info *info) {
  zem_link_hash_entry *h =
      wrap ? zem_link_hash_lookup_with_wrap(qv_link_params.output, &qv_link_params, name, create,
                                            true, true)
           : zem_link_hash_lookup(hash(), name, create, true, true);
  if (h == nullptr) return false;
  *info = exp_symbol_info{};
  info->found = true;
  info->defined = h->type == ZEM_LINK_DEFINED || h->type == ZEM_LINK_DEFWEAK;
  info->common = h->type == ZEM_LINK_COMMON;
  info->is_new = h->type == ZEM_LINK_NEW;
  // A brand-new entry counts here as well as an undefined one, so a lookup that has just created
  // the name reports it as lacking a definition.
  info->undefined_or_new =
      h->type == ZEM_LINK_NEW || h->type == ZEM_LINK_UNDEFINED || h->type == ZEM_LINK_UNDEFWEAK;
  info->linker_defined = h->linker_defined;
  if (info->defined) {
    info->section = h->def_section;
    info->value = h->def_value;
  }
  return true;
}

// Turns a name that nothing has mentioned yet into an undefined reference. Entries in another
// state are left alone, so a definition is not downgraded and a name already undefined is not
// appended to the undefined list a second time.
void exp_mark_undefined(const char *name) {
  zem_link_hash_entry *h = zem_link_hash_lookup(hash(), name, true, true, false);
  if (h == nullptr || h->type != ZEM_LINK_NEW) return;
  h->type = ZEM_LINK_UNDEFINED;
  h->undef_owner = nullptr;
  zem_link_append_undefined(hash(), h);
}

void exp_define(const char *name, zem_section_record *section, uint32_t value,
                uint32_t script_line) {
  zem_link_hash_entry *h = zem_link_hash_lookup(hash(), name, true, true, false);
  // The %F message must end the link, since h is dereferenced straight after it without another
  // check.
  if (h == nullptr) msg_einfo(_("%P%F: zem_link_hash_lookup failed: %E\n"));
  // This has to come before the assignments below: the entry still holds its old definition here,
  // while the new section and value are passed beside it, so the two can be compared.
  lang_note_symbol_move(h, section, value);
  h->type = ZEM_LINK_DEFINED;
  h->def_section = section;
  h->def_value = value;
  h->linker_defined = script_line == 0;
  h->script_defined = script_line != 0;
}

void exp_copy_type(const char *destination, const char *source) {
  zem_link_hash_entry *to = zem_link_hash_lookup(hash(), destination, false, false, true);
  zem_link_hash_entry *from = zem_link_hash_lookup(hash(), source, false, false, true);
  zem_file *output = qv_link_params.output;
  if (to != nullptr && from != nullptr) output->target->copy_symbol_type(output, from, to);
}

uint32_t exp_headers_size() {
  zem_file *output = qv_link_params.output;
  return static_cast<uint32_t>(output->target->headers_size(output, &qv_link_params));
}

uint32_t exp_octets_per_byte() { return zem_octets_per_byte_of(qv_link_params.output); }

// Called from open_output once the hash table exists. The hooks read qv_link_params at each call
// instead of capturing the output or the table.
void connect_expressions() {
  exp_link.lookup = exp_lookup;
  exp_link.mark_undefined = exp_mark_undefined;
  exp_link.define = exp_define;
  exp_link.copy_type = exp_copy_type;
  exp_link.headers_size = exp_headers_size;
  exp_link.octets_per_byte = exp_octets_per_byte;
}

// ---- step 2: the output ----

// How alike two target names are, for the byte-order substitution.
int name_likeness(const char *a, const char *b) {
  // Lowercases the name and drops the first "big" and the first "little", so that twins differing
  // just in byte order compare equal: "elf32-bigfoo" and "elf32-littlefoo" both become
  // "elf32-foo".
  auto strip = [](const char *name) {
    std::string s(name);
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char *word : {"big", "little"})
      if (size_t at = s.find(word); at != std::string::npos) s.erase(at, std::strlen(word));
    return s;
  };
  const std::string x = strip(a), y = strip(b);
  // The factor of ten puts a full match above a common prefix: "elf32-foo" against itself scores
  // 90, while against "elf32-fox" it shares 8 characters and scores 8.
  if (x == y) return static_cast<int>(x.size()) * 10;
  int same = 0;
  while (same < static_cast<int>(std::min(x.size(), y.size())) && x[same] == y[same]) ++same;
  return same;
}

}  // namespace

// Finds the format to use when a byte order was asked for: the name itself if it already fits,
// then its registered twin, then the most similar name of the same flavour. With no match it warns
// and returns the name unchanged.
const char *lang_target_for_byte_order(const char *name) {
  const zem_target_record *chosen = zem_lookup_target(name);
  // An unknown name goes back as it came, so that open_output can report it when opening the file
  // fails.
  if (chosen == nullptr) return name;
  // Anything but big counts as little here, so callers must first rule out QV_ENDIAN_UNSET, as
  // open_output does.
  const zem_byte_order wanted =
      qv_run_options.endian == QV_ENDIAN_BIG ? ZEM_ENDIAN_BIG : ZEM_ENDIAN_LITTLE;
  // A format without a byte order (raw binary, the hex formats) suits both.
  if (chosen->data_byte_order == wanted || chosen->data_byte_order == ZEM_ENDIAN_NONE) return name;
  if (const zem_target_record *twin = chosen->opposite_endian_target;
      twin != nullptr && twin->data_byte_order == wanted)
    return twin->name;
  const zem_target_record *best = nullptr;
  // Starting below zero lets a candidate with no common prefix at all, score 0, still be chosen
  // when nothing better turns up.
  int best_score = -1;
  const char **names = zem_list_target_names();
  for (const char **n = names; n != nullptr && *n != nullptr; ++n) {
    const zem_target_record *t = zem_lookup_target(*n);
    if (t == nullptr || t->data_byte_order != wanted || t->flavour != chosen->flavour) continue;
    // These generic ELF formats name a word size and a byte order but no machine. Through their
    // long common prefix with other ELF names they could otherwise win over a format made for the
    // wanted machine.
    if (std::strcmp(t->name, "elf32-big") == 0 || std::strcmp(t->name, "elf64-big") == 0 ||
        std::strcmp(t->name, "elf32-little") == 0 || std::strcmp(t->name, "elf64-little") == 0)
      continue;
    const int score = name_likeness(t->name, chosen->name);
    // The strict comparison keeps the earlier candidate on a tie, so the result follows the order
    // of the target list.
    if (score > best_score) {
      best = t;
      best_score = score;
    }
  }
  // The array is released here, but best points to a target record found by lookup and not into
  // the array, so its name can still be returned.
  std::free(names);
  if (best != nullptr) return best->name;
  msg_einfo(_("%P: warning: could not find any targets that match endianness requirement\n"));
  return name;
}

namespace {

// Opens the output for the script's OUTPUT statement and sets up everything that hangs on it:
// format, architecture, hash table and file flags. The order is binding, since the hash table is
// made by the output's target and the expression hooks need that table.
void open_output(const char *file_name) {
  // A second OUTPUT statement in the walk would end up here: a link has exactly one output, and
  // replacing it would lose its hash table.
  if (qv_link_params.output != nullptr) msg_internal_error("qv/qvlang", __LINE__);
  const char *target = lang_output_target_name();
  if (qv_run_options.endian != QV_ENDIAN_UNSET) lang_output_format = lang_target_for_byte_order(target);
  // Read back from the global, because both paths leave the final choice there:
  // lang_output_target_name stores its result in it, and the byte-order substitution overwrites
  // it.
  target = lang_output_format;
  zem_file *output = zem_open_write(file_name, target);
  if (output == nullptr) {
    if (zem_current_error() == ZEM_ERR_INVALID_TARGET)
      msg_einfo(_("%P%F: target %s not found\n"), target);
    msg_einfo(_("%P%F: cannot open output file %s: %E\n"), file_name);
  }
  qv_link_params.output = output;
  // Set as soon as the file has been opened, so that the failures checked below already fall under
  // it.
  qv_delete_output_on_failure = true;
  if (!zem_assign_format(output, ZEM_KIND_OBJECT))
    msg_einfo(_("%P%F:%s: can not make object file: %E\n"), file_name);
  if (!output->target->set_architecture(output, search_output_arch, search_output_machine))
    msg_einfo(_("%P%F:%s: can not set architecture: %E\n"), file_name);
  qv_link_params.hash = output->target->new_link_hash_table(output);
  if (qv_link_params.hash == nullptr) msg_einfo(_("%P%F: can not create hash table: %E\n"));
  connect_expressions();
  zem_set_small_data_size(output, static_cast<uint32_t>(qv_small_data_size));
  emul_apply_output_arch();
  if (qv_settings.demand_paged && qv_link_params.output_kind != ZEM_OUTPUT_RELOCATABLE)
    output->file_flags |= ZEM_F_PAGED;
  else
    output->file_flags &= ~ZEM_F_PAGED;
  if (qv_link_params.traditional_format)
    output->file_flags |= ZEM_F_TRADITIONAL;
  else
    output->file_flags &= ~ZEM_F_TRADITIONAL;
}

// Statement order counts: a TARGET statement changes lang_current_target, and an OUTPUT statement
// after it picks that up through lang_output_target_name. A TARGET that follows OUTPUT comes too
// late to influence the format.
void open_output_walk(lang_node *node, void *) {
  if (node->kind == LANG_TARGET)
    lang_current_target = static_cast<lang_target_node *>(node)->target;
  else if (node->kind == LANG_OUTPUT)
    open_output(static_cast<lang_output_file_node *>(node)->name);
}

uint32_t octet_shift() {
  const uint32_t octets = zem_octets_per_byte_of(qv_link_params.output);
  // Zero needs its own test, because 0 & (0 - 1) is 0 and would pass for a power of two. Other
  // values must have a single bit set, as sizes are converted by shifting.
  if (octets == 0 || (octets & (octets - 1)) != 0) msg_internal_error("qv/qvlang", __LINE__);
  uint32_t shift = 0;
  while ((1u << shift) < octets) ++shift;
  // The loop ends at the first power that reaches octets: 1 gives 0, 2 gives 1 and 4 gives 2.
  return shift;
}

// ---- steps 9, 13 and 14: GC roots and input checks ----

// Name lists live for the run with the script's statements, so that the
// roots put before the undefined requests are not lost when the link ends.
zem_symbol_name_node *name_node(const char *name, zem_symbol_name_node *next) {
  auto *node = lang_node_new<zem_symbol_name_node>();
  node->name = name;
  node->next = next;
  return node;
}

// Builds the list of symbols that garbage collection starts from by putting the entry, init and
// fini names in front of undefined_requests. The tail is shared, not copied, and
// undefined_requests itself keeps its old head, so the added roots do not become user requests.
// The default entry is used only when no entry symbol was set.
void set_gc_roots() {
  if (qv_link_params.gc_symbol_list != nullptr) msg_internal_error("qv/qvlang", __LINE__);
  zem_symbol_name_node *roots = undefined_requests;
  if (lang_entry_symbol != nullptr)
    roots = name_node(lang_entry_symbol, roots);
  else if (lang_default_entry_symbol != nullptr)
    roots = name_node(lang_default_entry_symbol, roots);
  if (qv_link_params.init_function != nullptr)
    roots = name_node(qv_link_params.init_function, roots);
  if (qv_link_params.fini_function != nullptr)
    roots = name_node(qv_link_params.fini_function, roots);
  qv_link_params.gc_symbol_list = roots;
}

void silent_error_handler(const char *, va_list) {}

// Checks each loaded input that no plugin claimed against the output's architecture and merges its
// target-specific data into the output. Relocations that must be kept cannot be translated between
// formats, so in that case a different flavour is fatal even if the architecture fits.
void check_inputs() {
  zem_file *output = qv_link_params.output;
  const bool relocs_kept =
      qv_link_params.output_kind == ZEM_OUTPUT_RELOCATABLE || qv_link_params.emit_relocs;
  bool incompatible = false;
  for (lang_input_node *node = lang_loaded_chain; node != nullptr; node = node->next_loaded) {
    if (node->claimed) continue;
    zem_file *input = node->file;
    const zem_machine_record *compatible =
        zem_compatible_arch_record(input, output, qv_run_options.accept_unknown_input_arch);
    if (relocs_kept && (input->file_flags & ZEM_F_HAS_RELOCS) != 0 &&
        (compatible == nullptr || input->target->flavour != output->target->flavour))
      msg_einfo(_("%P%F: Relocatable linking with relocations from format %s (%B) to format %s "
                  "(%B) is not supported\n"),
                input->target->name, input, output->target->name, output);
    if (compatible == nullptr) {
      if (qv_run_options.warn_mismatch) {
        msg_einfo(_("%P%X: %s architecture of input file `%B' is incompatible with %s output\n"),
                  zem_arch_display_name(input), input, zem_arch_display_name(output));
        incompatible = true;
      }
      // An incompatible input skips the merge below even when mismatch warnings are off; it is
      // then passed over without a message and does not end the link.
      continue;
    }
    // An input without sections contributes nothing to the output, so its private data is not held
    // against the other inputs.
    if (input->first_section == nullptr) continue;
    if (!qv_run_options.warn_mismatch) {
      // With mismatch warnings off the merge still has to run, because it also updates the output.
      // Its messages are swallowed and its result ignored, and the previous handler must be put
      // back before anything else can report an error.
      zem_error_handler previous = zem_install_error_handler(silent_error_handler);
      output->target->merge_file_private_data(input, &qv_link_params);
      zem_install_error_handler(previous);
    } else if (!output->target->merge_file_private_data(input, &qv_link_params)) {
      msg_einfo(_("%P%X: failed to merge target specific data of file %B\n"), input);
    }
  }
  // An input of an incompatible architecture would be laid out and relocated
  // by another machine's rules: once every such input is named, the link
  // ends, unless the output is wanted whatever the errors.
  if (incompatible && !qv_force_make_executable) exitlist_exit(1);
}

// Turns the names stored in each input's .exports section into a version node, as if a version
// script had listed them. An unreadable section is reported and the loop goes on with the next
// input.
void export_sections_as_versions() {
  const char *version = qv_run_options.version_exports_section;
  for (lang_input_node *node = lang_loaded_chain; node != nullptr; node = node->next_loaded) {
    zem_file *input = node->file;
    zem_section_record *section = zem_find_section(input, ".exports");
    if (section == nullptr) continue;
    // The extra zero byte ends the last name even if the section's data does not, so strlen stays
    // within the buffer.
    std::vector<char> contents(section->size + 1, '\0');
    if (!zem_read_section_contents(input, section, contents.data(), 0, section->size)) {
      msg_einfo(_("%X%P: unable to read .exports section contents\n"));
      continue;
    }
    lang_version_pattern *globals = nullptr;
    // Each step goes past one name and its terminator. For the five bytes of "ab" and "c" with
    // their zeros, at runs 0, 3, 5 and the loop stops. The names go through lang_text_copy because
    // the buffer dies with this iteration.
    for (size_t at = 0; at < section->size; at += std::strlen(contents.data() + at) + 1)
      globals = lang_version_pattern_new(globals, lang_text_copy(contents.data() + at), nullptr,
                                         false);
    // The section has served its purpose as a list of names: EXCLUDE leaves it out of the output,
    // and KEEP marks it as one that garbage collection must not judge.
    section->flags |= ZEM_SEC_EXCLUDE | ZEM_SEC_KEEP;
    // The wildcard among the locals catches the symbols that .exports does not name, so they are
    // not exported under this version.
    lang_version_pattern *locals = lang_version_pattern_new(nullptr, "*", nullptr, false);
    lang_version_node_register(version, lang_version_node_new(globals, locals), nullptr);
  }
}

// ---- step 20: GC preparation ----

void keep_section(lang_wildcard_node *, lang_input_node *, zem_section_record *section, void *) {
  section->flags |= ZEM_SEC_KEEP;
}

void mark_keep_wildcards(lang_node *node, void *) {
  if (node->kind != LANG_WILDCARD) return;
  auto *wildcard = static_cast<lang_wildcard_node *>(node);
  if (wildcard->keep) lang_layout.walk_wildcard(wildcard, keep_section, nullptr);
}

// KEEP marks must be in place before copies are set aside and before collection runs, since both
// steps come after them and work on the marked sections.
void prepare_gc() {
  // Most descriptions with KEEP name sections that few inputs have: the
  // index of all sections sends each walk to those inputs only.
  lang_begin_indexed_walks();
  lang_walk_statements(mark_keep_wildcards, nullptr);
  lang_end_indexed_walks();
  lang_set_aside_discarded_copies_after_keep();
  if (qv_link_params.output_kind == ZEM_OUTPUT_RELOCATABLE) {
    for (lang_input_node *node = lang_loaded_chain; node != nullptr; node = node->next_loaded) {
      if (node->claimed || node->file == nullptr) continue;
      // A relocatable output is input to a later link, so sections marked for exclusion are
      // brought back, apart from debugging ones.
      for (zem_section_record *s = node->file->first_section; s != nullptr; s = s->next)
        if ((s->flags & ZEM_SEC_DEBUGGING) == 0) s->flags &= ~ZEM_SEC_EXCLUDE;
    }
  }
  zem_file *output = qv_link_params.output;
  // The XCOFF branch is taken whether or not section collection was requested, because its sizing
  // step is needed either way.
  if (output->target->flavour == ZEM_FLAVOUR_XCOFF) {
    // XCOFF links collect csects in their own sizing step.
    xcoff_size_output();
  } else if (qv_link_params.gc_sections) {
    output->target->collect_garbage_sections(output, &qv_link_params);
  }
}

// ---- step 28: program headers of PHDRS ----

std::vector<lang_recorded_phdr> recorded_phdrs;

// The first statement from `from` on (not dropped) that names program headers.
lang_output_phdr *next_phdr_list(lang_output_node *from) {
  for (lang_output_node *os = from; os != nullptr; os = os->next_output)
    if (os->constraint >= 0 && os->phdrs != nullptr) return os->phdrs;
  return nullptr;
}

// Works out, for each PHDRS entry, which output sections belong to it and records the result with
// the output. A section without its own list inherits the list of the nearest earlier statement
// that has one: after ".text :text", a plain ".data" goes to text as well. Names that matched no
// entry are reported at the end.
void record_program_headers() {
  recorded_phdrs.clear();
  for (lang_phdr_entry *entry = lang_phdr_entries; entry != nullptr; entry = entry->next) {
    lang_recorded_phdr phdr{entry->type, 0, 0, false, false, entry->filehdr, entry->phdrs, {}};
    // Inheritance starts afresh for each header entry, so the whole output list is replayed once
    // per entry.
    lang_output_phdr *current = nullptr;
    for (lang_output_node *os = lang_output_list; os != nullptr; os = os->next_output) {
      if (os->constraint < 0) continue;
      lang_output_phdr *list = os->phdrs;
      if (list != nullptr) {
        // A list is inherited just by allocated sections that are not NOLOAD. Since the list
        // "NONE" also becomes current, sections after it inherit it and, unless an entry bears
        // that name, land in no header.
        current = list;
      } else if (os->type != LANG_SECTION_NOLOAD && os->section != nullptr &&
                 (os->section->flags & ZEM_SEC_ALLOC) != 0 && entry->type != kPhdrInterpreter) {
        // Sections ahead of the first list borrow from the next statement that has one. If there
        // is none either, no header could hold them and the link ends.
        if (current == nullptr) current = next_phdr_list(os->next_output);
        if (current == nullptr) msg_einfo(_("%F%P: no sections assigned to phdrs\n"));
        list = current;
      }
      bool collected = false;
      for (lang_output_phdr *item = list; item != nullptr; item = item->next) {
        if (std::strcmp(item->name, entry->name) != 0) continue;
        item->used = true;
        // A header named twice in one list must not receive the section twice, yet the loop goes
        // on so that both items are marked as used.
        if (!collected && os->section != nullptr) phdr.sections.push_back(os->section);
        collected = true;
      }
    }
    if (entry->flags != nullptr) {
      phdr.flags = exp_absolute_or_default(entry->flags, 0, "phdr flags");
      phdr.has_flags = true;
    }
    if (entry->at != nullptr) {
      phdr.load_address = exp_absolute_or_default(entry->at, 0, "phdr load address");
      phdr.has_load_address = true;
    }
    if (!zem_record_phdr(qv_link_params.output, phdr.type, phdr.has_flags, phdr.flags,
                         phdr.has_load_address, phdr.load_address, phdr.filehdr, phdr.phdrs,
                         static_cast<uint32_t>(phdr.sections.size()), phdr.sections.data()))
      msg_einfo(_("%F%P: zem_record_phdr failed: %E\n"));
    // The move empties phdr.sections, so this must follow the zem_record_phdr call, which reads
    // that vector.
    recorded_phdrs.push_back(std::move(phdr));
  }
  for (lang_output_node *os = lang_output_list; os != nullptr; os = os->next_output) {
    if (os->constraint < 0 || os->section == nullptr) continue;
    // Looking at each statement's own list is enough: inherited lists are these same items, so a
    // use through inheritance has set the same flag.
    for (lang_output_phdr *item = os->phdrs; item != nullptr; item = item->next)
      if (!item->used && std::strcmp(item->name, "NONE") != 0)
        msg_einfo(_("%X%P: section `%s' assigned to non-existent phdr `%s'\n"), os->name,
                  item->name);
  }
}

// ---- step 29: RELRO ----

struct relro_search {
  const void *start;
  const void *end;
  bool active;
  bool done;
  bool found;
};

// Looks between the start and end statements of the RELRO area for an input section that really
// takes up space in the output. The callback cannot stop the walk, so done makes the remaining
// calls return at once.
void find_relro_section(lang_node *node, void *data) {
  auto *search = static_cast<relro_search *>(data);
  if (search->done) return;
  // The end is tested before the start, so the end statement lies outside the area, and equal
  // start and end give an empty one.
  if (node == search->end) {
    search->done = true;
    return;
  }
  if (node == search->start) search->active = true;
  if (!search->active || node->kind != LANG_INPUT_SECTION) return;
  zem_section_record *s = static_cast<lang_input_section_node *>(node)->section;
  zem_section_record *out = s->output_section;
  // Passed over are sections that were not placed in this output, those whose output section is
  // dropped, unallocated or empty ones, and thread-local ones without contents, which take no
  // address space in the image.
  if (out == nullptr || out->owner != qv_link_params.output ||
      (out->flags & ZEM_SEC_EXCLUDE) != 0 || (s->flags & ZEM_SEC_ALLOC) == 0 ||
      ((s->flags & ZEM_SEC_THREAD_LOCAL) != 0 && (s->flags & ZEM_SEC_LOAD) == 0) || s->size == 0)
    return;
  search->found = true;
}

// Turns RELRO off when nothing would be protected. Without a start statement the walk is skipped,
// found stays false, and the result is the same.
void check_relro() {
  relro_search search{exp_eval_state.dataseg.relro_start_statement,
                      exp_eval_state.dataseg.relro_end_statement, false, false, false};
  if (search.start != nullptr) lang_walk_statements(find_relro_section, &search);
  if (!search.found) qv_link_params.relro = 0;
}

// ---- step 32: .startof. and .sizeof. ----

void define_startof_sizeof() {
  for (zem_section_record *s = qv_link_params.output->first_section; s != nullptr; s = s->next) {
    const std::string name = s->name;
    zem_link_hash_entry *h =
        zem_link_hash_lookup(hash(), (".startof." + name).c_str(), false, false, true);
    if (h != nullptr && h->type == ZEM_LINK_UNDEFINED) {
      h->type = ZEM_LINK_DEFINED;
      h->def_section = s;
      h->def_value = 0;
    }
    h = zem_link_hash_lookup(hash(), (".sizeof." + name).c_str(), false, false, true);
    if (h != nullptr && h->type == ZEM_LINK_UNDEFINED) {
      h->type = ZEM_LINK_DEFINED;
      h->def_section = &zem_abs_section;
      // The size is stored as an absolute value in address units: 0x200 octets with a shift of 1
      // become 0x100.
      h->def_value = s->size >> lang_octet_shift;
    }
  }
}

// ---- step 36: overlapping sections and overflowed regions ----

struct placed_section {
  zem_section_record *section;
  uint32_t start;
  uint32_t end;
  bool warned;
};

// True when `s` starts inside the previous range (or that range wrapped).
bool overlaps(const placed_section &previous, const placed_section &s) {
  return s.start <= previous.end || previous.end < previous.start;
}

// Sorts the sections that occupy memory by load address and then by run address, comparing
// neighbours in both orders, and finally reports region overflows. Fewer than two such sections
// leave early, before the region loop as well.
void check_section_addresses() {
  std::vector<placed_section> sections;
  for (zem_section_record *s = qv_link_params.output->first_section; s != nullptr; s = s->next) {
    const bool tls_without_load =
        (s->flags & ZEM_SEC_THREAD_LOCAL) != 0 && (s->flags & ZEM_SEC_LOAD) == 0;
    if ((s->flags & ZEM_SEC_ALLOC) == 0 || tls_without_load || s->size == 0) continue;
    sections.push_back({s, 0, 0, false});
  }
  if (sections.size() < 2) return;
  const uint32_t shift = lang_octet_shift;
  auto by = [](auto address) {
    return [address](const placed_section &a, const placed_section &b) {
      const uint32_t x = address(a.section), y = address(b.section);
      // The section id breaks ties, since std::sort does not keep the order of equal elements and
      // the messages would otherwise vary.
      return x != y ? x < y : a.section->id < b.section->id;
    };
  };
  auto lma = [](const zem_section_record *s) { return s->load_address; };
  auto vma = [](const zem_section_record *s) { return s->address; };

  std::sort(sections.begin(), sections.end(), by(lma));
  const placed_section *previous = nullptr;
  for (placed_section &p : sections) {
    if ((p.section->flags & ZEM_SEC_LOAD) == 0) continue;
    p.start = p.section->load_address;
    // Ends are inclusive: start 0x1000 with size 0x400 ends at 0x13ff, so a neighbour at 0x1400 is
    // fine while one at 0x13ff overlaps. A range that runs past the 32-bit limit ends below its
    // start, which overlaps also reports.
    p.end = p.start + (p.section->size >> shift) - 1;
    if (previous != nullptr && overlaps(*previous, p)) {
      msg_einfo(_("%X%P: section %s LMA [%V,%V] overlaps section %s LMA [%V,%V]\n"),
                p.section->name, p.start, p.end, previous->section->name, previous->start,
                previous->end);
      // The flag moves with the element through the second sort, so a section already reported by
      // load address is not reported again by run address.
      p.warned = true;
    }
    previous = &p;
  }

  std::sort(sections.begin(), sections.end(), by(vma));
  // Two sections with the same run address are taken as a sign of deliberate overlays, and the
  // run-address check is then skipped for the whole output. Load addresses have been checked by
  // this point regardless.
  bool overlays = false;
  for (size_t i = 1; i < sections.size() && !overlays; ++i)
    overlays = sections[i].section->address == sections[i - 1].section->address;
  if (!overlays) {
    placed_section last{};
    bool have_last = false;
    for (placed_section &p : sections) {
      placed_section range{p.section, p.section->address,
                           p.section->address + (p.section->size >> shift) - 1, p.warned};
      if (have_last && !p.warned && overlaps(last, range))
        msg_einfo(_("%X%P: section %s VMA [%V,%V] overlaps section %s VMA [%V,%V]\n"),
                  p.section->name, range.start, range.end, last.section->name, last.start,
                  last.end);
      last = range;
      have_last = true;
    }
  }

  for (lang_region *r = lang_region_list; r != nullptr; r = r->next)
    if (r->overflow_reported)
      msg_einfo(_("%X%P: region `%s' overflowed by %ld bytes\n"), r->name,
                static_cast<long>(static_cast<uint32_t>(r->current - (r->origin + r->length))));
}

// ---- steps 37 and 38: required symbols and the entry address ----

bool defined(const zem_link_hash_entry *h) {
  return h != nullptr && (h->type == ZEM_LINK_DEFINED || h->type == ZEM_LINK_DEFWEAK);
}

void check_required_symbols() {
  for (const char *name : required_symbols)
    if (!defined(zem_link_hash_lookup(hash(), name, false, false, true)))
      msg_einfo(_("%P%X: required symbol `%s' not defined\n"), name);
}

// Tries in turn a defined symbol, a number, and the start of the section lang_entry_section_name.
// Relocatable output without collection and shared output need no entry, so there a missing one
// draws a warning only if it was named on the command line.
void set_entry_address() {
  const unsigned kind = qv_link_params.output_kind;
  const bool warn = ((kind == ZEM_OUTPUT_RELOCATABLE && !qv_link_params.gc_sections) ||
                     kind == ZEM_OUTPUT_SHARED)
                        ? lang_entry_from_command_line
                        : true;
  // Collection in a relocatable link needs a root that the user chose; the default entry name does
  // not count as one.
  if (kind == ZEM_OUTPUT_RELOCATABLE && qv_link_params.gc_sections && !lang_entry_from_command_line &&
      !undefined_from_command_line)
    msg_einfo(_("%P%F: gc-sections requires either an entry or an undefined symbol\n"));
  const char *name = lang_entry_symbol;
  bool warn_missing = warn;
  if (name == nullptr) {
    name = lang_default_entry_symbol;
    // The default name is just a guess at what the program defines, so its absence passes without
    // a warning.
    warn_missing = false;
  }
  if (name == nullptr) return;
  zem_file *output = qv_link_params.output;
  zem_link_hash_entry *h = zem_link_hash_lookup(hash(), name, false, false, true);
  if (defined(h) && h->def_section->output_section != nullptr) {
    // The symbol's value is relative to its input section: value 0x10, in a section at offset
    // 0x200 of an output section at 0x8000, gives 0x8210.
    const uint32_t address =
        h->def_value + h->def_section->output_section->address + h->def_section->output_offset;
    if (!zem_set_entry_address(output, address))
      msg_einfo(_("%P%F:%s: can't set start address\n"), name);
    return;
  }
  const char *end = nullptr;
  const uint32_t number = zem_parse_address(name, &end, 0);
  // The entire text must be a number: "0x8000" is accepted, while "12abc" stops early and falls
  // through to the section default.
  if (end != name && *end == '\0') {
    if (!zem_set_entry_address(output, number)) msg_einfo(_("%P%F: can't set start address\n"));
    return;
  }
  if (zem_section_record *text = zem_find_section(output, lang_entry_section_name)) {
    if (warn_missing)
      msg_einfo(_("%P: warning: cannot find entry symbol %s; defaulting to %V\n"), name,
                text->address);
    if (!zem_set_entry_address(output, text->address))
      msg_einfo(_("%P%F: can't set start address\n"));
  } else if (warn_missing) {
    msg_einfo(_("%P: warning: cannot find entry symbol %s; not setting start address\n"), name);
  }
}

}  // namespace

// Enters a name as an undefined reference, so that loading looks for a definition. Unlike
// exp_mark_undefined, a failed lookup ends the link. An entry that is no longer new is left as it
// is.
void lang_insert_undefined(const char *name) {
  zem_link_hash_entry *h = zem_link_hash_lookup(hash(), name, true, true, false);
  if (h == nullptr) msg_einfo(_("%P%F: zem_link_hash_lookup failed: %E\n"));
  if (h->type != ZEM_LINK_NEW) return;
  h->type = ZEM_LINK_UNDEFINED;
  h->undef_owner = nullptr;
  zem_link_append_undefined(hash(), h);
}

bool lang_is_entry_or_undefined_request(const char *name) {
  const char *entry = lang_entry_symbol != nullptr ? lang_entry_symbol : lang_default_entry_symbol;
  if (entry != nullptr && std::strcmp(entry, name) == 0) return true;
  for (zem_symbol_name_node *n = undefined_requests; n != nullptr; n = n->next)
    if (std::strcmp(n->name, name) == 0) return true;
  return false;
}

// May be called before or after the output is opened. Before that there is no hash table, so the
// name is just recorded and phase_open_output enters it later. The pointer is stored as it is, so
// the text must live as long as the link.
void lang_add_undefined_request(const char *name, bool from_command_line) {
  undefined_requests = name_node(name, undefined_requests);
  if (from_command_line) undefined_from_command_line = true;
  if (qv_link_params.output != nullptr && qv_link_params.hash != nullptr) lang_insert_undefined(name);
}

// The request makes loading search for the symbol; the second list lets check_required_symbols
// verify after layout that a definition was really found.
void lang_add_required_symbol(const char *name) {
  lang_add_undefined_request(name, true);
  required_symbols.push_back(name);
}

// Settles the output format once and remembers it in lang_output_format, which later calls return
// unchanged. A script or command-line target other than the default comes first, then the format
// of the first real input recognised as an object, then the default.
const char *lang_output_target_name() {
  if (lang_output_format == nullptr) {
    const char *name = nullptr;
    if (lang_current_target != nullptr && std::strcmp(lang_current_target, qv_default_target) != 0)
      name = lang_current_target;
    for (lang_input_node *node = lang_loaded_chain; name == nullptr && node != nullptr;
         node = node->next_loaded) {
      if (!node->real) continue;
      // The input is opened just to learn its format and closed again; the load phase opens the
      // inputs for real. Files that cannot be opened or recognised are passed over here.
      if (zem_file *file = zem_open_read(node->file_name, node->target)) {
        if (zem_identify_format(file, ZEM_KIND_OBJECT)) name = file->target->name;
        zem_close_handle(file);
      }
    }
    lang_output_format = name != nullptr ? name : qv_default_target;
  }
  return lang_output_format;
}

namespace {

// ---- the phases, in order ----

bool relocatable_link() { return qv_link_params.output_kind == ZEM_OUTPUT_RELOCATABLE; }

void phase_open_output() {
  if (lang_dynamic_list *list = lang_dynamic_list_get()) lang_version_head_finalize(&list->head);
  lang_current_target = qv_default_target;
  lang_walk_statements(open_output_walk, nullptr);
  if (qv_link_params.output == nullptr) msg_internal_error("qv/linkdriver", __LINE__);
  lang_octet_shift = octet_shift();
  emul_make_output_sections();
  // These requests were made before the hash table existed. They go in before any input is loaded,
  // so that archive members can be pulled in for them.
  for (zem_symbol_name_node *n = undefined_requests; n != nullptr; n = n->next)
    lang_insert_undefined(n->name);
  if (!zem_already_linked_table_setup()) msg_einfo(_("%P%F: Failed to create hash table\n"));
}

// Where the files that plugins added join the link: at the first claimed
// input, or before it when it came from an archive (after the last plain
// object seen), or after the last plain object when nothing was claimed.
lang_input_node *plugin_insertion_point() {
  lang_input_node *last_plain = lang_input_chain;
  // For a.o followed by a claimed member of an archive the answer is a.o. The result is null only
  // when there are no inputs at all, which the caller treats as an internal error.
  for (lang_input_node *node = lang_loaded_chain; node != nullptr; node = node->next_loaded) {
    if (node->claimed) return node->claimed_from_archive ? last_plain : node;
    if (node->file != nullptr && node->file->containing_archive == nullptr) last_plain = node;
  }
  return last_plain;
}

void run_plugins_after_loading() {
  // The ends are marked before the plugins run, so that whatever they append can be told from the
  // earlier statements: the marked tail then leads to the first added one, or to null if nothing
  // came.
  lang_chain_ends ends = lang_mark_chain_ends();
  if (plugin_all_symbols_read() != 0)
    msg_einfo(_("%P%F: %s: plugin reported error after all symbols read\n"),
              plugin_error_plugin_name());
  lang_node *first_added = *ends.statements.tail;
  if (first_added != nullptr) lang_open_input_files(first_added, LANG_OPEN_NORMAL);
  // Added files are opened at the end of the chains, then cut out and moved to the insertion
  // point, because their place in the chain decides the layout order.
  lang_added_inputs added = lang_cut_added_inputs(&ends);
  if (added.statements.head == nullptr) return;
  lang_input_node *point = plugin_insertion_point();
  if (point == nullptr) msg_internal_error("qv/linkdriver", __LINE__);
  lang_splice_added_inputs(point, &added);
  lang_plugin_insert_point = point;
  // The added objects may bring references that the first pass did not know of, so the whole list
  // is gone through again in rescan mode.
  lang_open_input_files(lang_root_list.head, LANG_OPEN_RESCAN);
}

void phase_load_inputs() {
  // The walk in phase_open_output has already applied the TARGET statements, so the default must
  // be restored before they are met again.
  lang_current_target = qv_default_target;
  lang_read_inputs_ahead();
  lang_open_input_files(lang_root_list.head, LANG_OPEN_NORMAL);
  lang_stop_reading_inputs_ahead();
  if (qv_link_params.plugins_active) run_plugins_after_loading();
}

void print_as_needed_libraries() {
  if (qv_settings.map_file == nullptr || msg_as_needed_list() == nullptr) return;
  msg_minfo("%s", _("\nAs-needed library included to satisfy reference by file (symbol)\n\n"));
  for (msg_as_needed_entry *e = msg_as_needed_list(); e != nullptr; e = e->next) {
    size_t length = std::strlen(e->soname);
    msg_minfo("%s", e->soname);
    if (length > 28) {
      msg_minfo("\n");
      length = 0;
    }
    // Lines the second column up at 30. Names of up to 28 characters leave at least two blanks; a
    // longer one gets a line of its own, and the padding restarts from zero.
    msg_minfo("%s", std::string(30 - length, ' ').c_str());
    if (e->referencing_file != nullptr) msg_minfo("%B ", e->referencing_file);
    msg_minfo("(%T)\n", e->symbol);
  }
}

// The garbage collection roots are fixed first, before the emulation step. The table of already
// linked sections serves loading alone and is torn down here, and version nodes from .exports are
// registered before layout begins.
void phase_after_inputs() {
  set_gc_roots();
  emul_after_inputs_opened();
  print_as_needed_libraries();
  zem_already_linked_table_teardown();
  check_inputs();
  if (qv_run_options.version_exports_section != nullptr) export_sections_as_versions();
  ctor_set_build();
}

// A layout phase that this build does not have stops the link.
template <typename Fn>
Fn step(Fn fn, int line) {
  if (fn == nullptr) msg_internal_error("qv/linkdriver", line);
  return fn;
}
#define LAYOUT_STEP(name) step(lang_layout.name, __LINE__)

void phase_mark_assignments() {
  LAYOUT_STEP(run_assignments)(PHASE_MARK);
  LAYOUT_STEP(evaluate_regions)();
  exp_eval_state.phase = PHASE_FIRST;
}

void phase_commons_and_gc() {
  if (!qv_run_options.inhibit_common_definition &&
      (!relocatable_link() || qv_run_options.force_common_definition))
    LAYOUT_STEP(allocate_commons)();
  // The result is dropped on purpose: this checks that the walk function is present, since
  // mark_keep_wildcards calls it through lang_layout without a check of its own.
  LAYOUT_STEP(walk_wildcard);
  prepare_gc();
  if (qv_link_params.scan_relocs_after_open) {
    for (zem_file *input = qv_link_params.input_files; input != nullptr;
         input = static_cast<zem_file *>(input->link_next_or_table))
      if (!zem_link_scan_relocs(input, &qv_link_params)) qv_settings.make_executable = false;
  }
}

// Assigns input sections to output sections. Mapping comes before inserts and orphans, which
// depend on what it placed or left over. Program headers and the RELRO check come last, as both
// read the finished assignment.
void phase_map_sections() {
  zem_file *output = qv_link_params.output;
  if (!relocatable_link()) output->target->start_merge_sections(output, &qv_link_params);
  LAYOUT_STEP(apply_sort_option)();
  LAYOUT_STEP(map_input_sections)();
  LAYOUT_STEP(process_inserts)();
  LAYOUT_STEP(place_orphans)();
  if (!relocatable_link()) {
    output->target->merge_sections(output, &qv_link_params);
    if (zem_section_record *text = zem_find_section(output, lang_entry_section_name)) {
      if (qv_settings.text_read_only)
        text->flags |= ZEM_SEC_READONLY;
      else
        text->flags &= ~ZEM_SEC_READONLY;
    }
  }
  emul_before_layout();
  record_program_headers();
  if (qv_link_params.relro && !relocatable_link()) check_relro();
}

void phase_size_sections() {
  const bool relaxing = qv_link_params.relax_mode == 0 || qv_link_params.relax_mode == 1;
  // While relaxation is on, section sizes can still change, so region limits are not checked in
  // this pass.
  LAYOUT_STEP(size_all_sections)(nullptr, !relaxing);
  emul_after_layout();
}

void phase_final_assignments() {
  // Runs after sizing, because .sizeof. values come from section sizes, and before the final
  // assignments, so that script expressions can use them.
  if (!relocatable_link()) define_startof_sizeof();
  LAYOUT_STEP(run_assignments)(PHASE_FINAL);
  emul_final_checks();
  exp_fix_script_symbols();
}

void phase_checks() {
  if (qv_run_options.check_section_addresses) check_section_addresses();
  check_required_symbols();
  set_entry_address();
}

struct driver_phase {
  const char *name;
  void (*run)();
};

// The table order is the run order, and moving an entry breaks the ones that lean on it: inputs
// need the output's hash table, collection needs the loaded inputs, and the address checks need
// final sizes.
constexpr driver_phase kPhases[] = {
    {"open output", phase_open_output},
    {"load inputs", phase_load_inputs},
    {"after inputs", phase_after_inputs},
    {"mark assignments", phase_mark_assignments},
    {"commons and gc", phase_commons_and_gc},
    {"map sections", phase_map_sections},
    {"size sections", phase_size_sections},
    {"final assignments", phase_final_assignments},
    {"checks and entry", phase_checks},
};

std::vector<lang_phase_time> phase_times;

}  // namespace

void lang_link_driver() {
  phase_times.clear();
  for (const driver_phase &phase : kPhases) {
    const uint64_t start = host_cpu_time_usec();
    phase.run();
    // Measures processor time, so waiting for files does not show up in a phase's figure. A phase
    // that ends the link leaves no entry.
    phase_times.push_back({phase.name, host_cpu_time_usec() - start});
  }
}

const std::vector<lang_phase_time> &lang_driver_phase_times() { return phase_times; }

const std::vector<lang_recorded_phdr> &lang_recorded_phdrs() { return recorded_phdrs; }

// Clears this module's own state and nothing else: qv_link_params and lang_output_format are not
// touched. The request nodes are simply let go, since they live as long as the script's
// statements.
void lang_driver_reset() {
  recorded_phdrs.clear();
  undefined_requests = nullptr;
  undefined_from_command_line = false;
  required_symbols.clear();
  lang_current_target = nullptr;
  lang_octet_shift = 0;
}
