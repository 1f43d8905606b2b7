// The private data of an XCOFF handle, new sections with their default
// alignments and section symbols, the architecture of an output and the
// copying of XCOFF file values from an input to an output.
#include <cstring>

#include "zem/core/errors.h"
#include "zem/core/file.h"
#include "zem/xcoff/xcoff.h"

// Indexed by storage mapping class; 14, 17 and 19 are null because they have no section, and
// xcoff_section_for_storage_class rejects them.
const char *const xcoff_storage_class_names[23] = {
    ".pr", ".ro", ".db", ".tc", ".ua", ".rw", ".gl", ".xo", ".sv",    ".bs",    ".ds", ".uc",
    ".ti", ".tb", nullptr, ".tc0", ".td", nullptr, ".sv3264", nullptr, ".tl", ".ul", ".te"};

// The last three are the location, frame and macro subsections that
// compilers emit beside the classic eight.
const xcoff_dwarf_subsection xcoff_dwarf_subsections[11] = {
    {0x10000, ".dwinfo", true},  {0x20000, ".dwline", true},  {0x30000, ".dwpbnms", true},
    {0x40000, ".dwpbtyp", true}, {0x50000, ".dwarnge", true}, {0x60000, ".dwabrev", false},
    {0x70000, ".dwstr", true},   {0x80000, ".dwrnges", true}, {0x90000, ".dwloc", true},
    {0xA0000, ".dwframe", true}, {0xB0000, ".dwmac", true}};

namespace {

// Default alignments by section name: how many characters to compare
// (0: the whole name) and the power to set.
struct AlignmentOverride {
  const char *name;
  size_t compare;
  uint32_t alignment;
};
// The first match wins, so ".stabstr" has to stand before ".stab", whose five-character comparison
// would match it too.
constexpr AlignmentOverride kAlignmentOverrides[] = {
    {".stabstr", 8, 0}, {".stab", 5, 2}, {".ctors", 0, 2}, {".dtors", 0, 2}};

bool is_dwarf_subsection(const char *name) {
  for (const xcoff_dwarf_subsection &row : xcoff_dwarf_subsections)
    if (strcmp(row.name, name) == 0) return true;
  return false;
}

}  // namespace

const xcoff_backend_record *xcoff_backend(const zem_file *handle) {
  return static_cast<const xcoff_backend_record *>(handle->target->backend_data);
}

// Allocates the zeroed private data from the pool and sets the values that differ from zero. A
// cpu_type of -1 means that no CPU is known yet; both xcoff_choose_architecture and
// coff_write_object_contents test for it.
bool xcoff_make_object(zem_file *handle) {
  auto *data = static_cast<xcoff_file_data *>(zem_pool_zalloc(handle, sizeof(xcoff_file_data)));
  if (data == nullptr) return false;
  const xcoff_backend_record *backend = xcoff_backend(handle);
  data->symbol_size = backend->symbol_size;
  data->aux_size = backend->aux_size;
  data->line_size = backend->line_size;
  data->module_type = 0x314C;  // "1L"
  data->cpu_type = -1;
  data->text_alignment = 2;
  handle->format_data = data;
  return true;
}

// The alignment starts as the backend's default, is replaced for .text, .data and the DWARF
// sections, and is last of all subject to the override table. The private data may be absent, in
// which case only the defaults and names count.
bool xcoff_init_new_section(zem_file *handle, zem_section_record *section) {
  const xcoff_backend_record *backend = xcoff_backend(handle);
  const xcoff_file_data *data = xcoff_data(handle);
  section->alignment_power = backend->default_section_alignment;
  uint8_t sclass = C_STAT;
  if (data != nullptr && data->text_alignment != 0 && strcmp(section->name, ".text") == 0) {
    section->alignment_power = static_cast<uint32_t>(data->text_alignment);
  } else if (data != nullptr && data->data_alignment != 0 &&
             strcmp(section->name, ".data") == 0) {
    section->alignment_power = static_cast<uint32_t>(data->data_alignment);
  } else if (is_dwarf_subsection(section->name)) {
    section->alignment_power = 0;
    sclass = C_DWARF;
  }
  // The section symbol has to exist before its native entry is hung on it below. The cast there
  // relies on the handle's symbols being coff_symbol records.
  if (!_zem_generic_attach_section_symbol(handle, section)) return false;
  auto *slots =
      static_cast<coff_native_symbol *>(zem_pool_zalloc_array(handle, 10, sizeof(coff_native_symbol)));
  if (slots == nullptr) return false;
  // Only the first of the ten slots is filled; the others stay zero from the allocation.
  slots[0].is_symbol = true;
  slots[0].sym.n_type = 0;
  slots[0].sym.n_sclass = sclass;
  reinterpret_cast<coff_symbol *>(section->symbol)->native = slots;
  for (const AlignmentOverride &row : kAlignmentOverrides) {
    const bool match = row.compare == 0 ? strcmp(section->name, row.name) == 0
                                        : strncmp(section->name, row.name, row.compare) == 0;
    if (match) {
      section->alignment_power = row.alignment;
      break;
    }
  }
  return true;
}

bool xcoff_output_magic(zem_file *handle, uint16_t *magic) {
  const zem_arch_family architecture = zem_architecture_of(handle);
  if (architecture != ZEM_ARCH_POWERPC && architecture != ZEM_ARCH_RS6000) return false;
  ZEM_ASSERT("zem/coffcode-sections.cc", handle->target->flavour == ZEM_FLAVOUR_XCOFF);
  *magic = xcoff_backend(handle)->magic;
  return true;
}

// An unknown architecture is accepted as it is. For any other, the magic number is looked up only
// to learn whether XCOFF can express the architecture; the value is dropped.
bool xcoff_set_architecture(zem_file *handle, zem_arch_family architecture, uint32_t machine) {
  if (!_zem_generic_set_arch_and_machine(handle, architecture, machine)) return false;
  if (architecture == ZEM_ARCH_UNKNOWN) return true;
  uint16_t magic;
  return xcoff_output_magic(handle, &magic);
}

// Handles of different targets, or without private data, have nothing to carry over, which counts
// as success.
bool xcoff_copy_file_data(zem_file *in, zem_file *out) {
  if (in->target != out->target) return true;
  const xcoff_file_data *from = xcoff_data(in);
  xcoff_file_data *to = xcoff_data(out);
  if (from == nullptr || to == nullptr) return true;
  // Copying this flag makes the output get a full auxiliary header even when it is not executable.
  to->full_aux_header = from->full_aux_header;
  to->toc = from->toc;
  to->text_alignment = from->text_alignment;
  to->data_alignment = from->data_alignment;
  to->module_type = from->module_type;
  to->cpu_type = from->cpu_type;
  to->max_data = from->max_data;
  to->max_stack = from->max_stack;
  // Section numbers differ between input and output, so each is followed through the input section
  // to its output section. Input section 3 that goes to output section 1 gives 1; a section with
  // no output gives 0. The output's target_index is used as it stands at the time of the call.
  auto translate = [in](int16_t number) -> int16_t {
    if (number == 0) return 0;
    const zem_section_record *s = coff_section_by_index(in, number);
    if (s->output_section == nullptr) return 0;
    return static_cast<int16_t>(s->output_section->target_index);
  };
  to->toc_section_number = translate(from->toc_section_number);
  to->entry_section_number = translate(from->entry_section_number);
  return true;
}

zem_section_record *xcoff_section_for_storage_class(zem_file *handle, const xcoff_aux_entry *csect,
                                                    const char *symbol_name) {
  const uint8_t smclas = csect->csect.x_smclas;
  // The range test must come first, since smclas comes from the file and the table ends at 22.
  if (smclas <= 22 && xcoff_storage_class_names[smclas] != nullptr)
    return zem_add_duplicate_section(handle, xcoff_storage_class_names[smclas]);
  _zem_emit_message(zem_translate("%B: symbol `%s' has unrecognized smclas %d"), handle,
                    symbol_name, smclas);
  zem_set_error(ZEM_ERR_BAD_VALUE);
  return nullptr;
}
