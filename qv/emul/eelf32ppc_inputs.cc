// The PowerPC emulations' hooks around the loading of inputs: finding a
// shared library in a search directory, giving a recognised shared library
// its library class, and the decisions that need all inputs loaded (PLT and
// GOT places, import library, build-id note, .eh_frame_hdr, DT_NEEDED
// search) with the writer of the build-id note.
#include <cstring>
#include <string>
#include <vector>

#include "qv/emul/eelf32ppc.h"
#include "qv/emul/eelf32ppc_elfops.h"
#include "qv/emul/eelf32ppc_needed.h"
#include "qv/link/buildid.h"
#include "qv/link/linkengine.h"
#include "qv/link/qvemul.h"
#include "qv/link/qvfile.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "qv/script/qvlang.h"
#include "qv/script/qvtokens.h"
#include "support/filenames.h"
#include "zem/core/zemio.h"
#include "zem/elf/elf.h"
#include "zem/elflink/elflink.h"

namespace {

constexpr const char *kBuildIdSection = ".note.vok.build-id";
constexpr uint32_t kBuildIdNoteType = 3;
constexpr uint32_t kBuildIdHeaderSize = 16;
constexpr uint32_t SHT_NOTE = 7;

bool is_ppc_elf_output(const zem_file *output) {
  return output != nullptr && zem_elf_is_elf_handle(output) &&
         zem_elf_hooks_of(output)->format_id == ZEM_ELF_POWERPC_ID;
}

zem_file *next_input(const zem_file *input) {
  return static_cast<zem_file *>(input->link_next_or_table);
}

void open_import_library() {
  const char *name = qv_run_options.out_implib_filename;
  path_unlink_regular(name);
  qv_link_params.out_implib = zem_open_write(name, qv_link_params.output->target->name);
  if (qv_link_params.out_implib == nullptr)
    msg_einfo(_("%F%s: Can't open for writing: %E\n"), name);
}

void create_build_id_section(ppc_emul e) {
  zem_file *owner = qv_link_params.input_files;
  while (owner != nullptr && !(zem_elf_is_elf_handle(owner) && owner->section_count != 0))
    owner = next_input(owner);
  std::string &style = e.state.build_id_style;
  if (owner == nullptr) {
    style.clear();
    return;
  }
  unsigned size = buildid_style_size(style.c_str());
  if (size == 0) {
    msg_einfo(_("%P: warning: unrecognized --build-id style ignored.\n"));
    style.clear();
    return;
  }
  constexpr uint32_t kFlags = ZEM_SEC_ALLOC | ZEM_SEC_LOAD | ZEM_SEC_READONLY | ZEM_SEC_DATA |
                              ZEM_SEC_IN_MEMORY | ZEM_SEC_LINKER_CREATED;
  zem_elf_output_data *out = zem_elf_is_elf_handle(qv_link_params.output)
                                  ? zem_elf_data(qv_link_params.output)->output
                                  : nullptr;
  zem_section_record *note =
      out != nullptr ? zem_add_section_with_flags(owner, kBuildIdSection, kFlags) : nullptr;
  if (note == nullptr) {
    msg_einfo(_("%P: warning: Cannot create .note.vok.build-id section, --build-id ignored.\n"));
    style.clear();
    return;
  }
  note->alignment_power = 2;
  out->build_id_writer = ppc_emul_write_build_id;
  // The output's data keeps the style for the writer, for the whole run.
  out->build_id_style = lang_text_copy(style.c_str());
  out->build_id_section = note;
  zem_elf_section_data(note)->header.sh_type = SHT_NOTE;
  note->size = kBuildIdHeaderSize + size;
}

void create_stack_note() {
  zem_link_params &p = qv_link_params;
  if (p.execstack == p.noexecstack || p.input_files == nullptr) return;
  uint32_t flags = ZEM_SEC_READONLY | (p.execstack ? ZEM_SEC_CODE : 0);
  zem_add_section_with_flags(p.input_files, ".note.VOK-stack", flags);
}

// Which kind of unwind table each input holds: 0 none, 1 DWARF `.eh_frame`,
// 2 compact `.eh_frame_entry`. Discarded sections do not count. An ELF input
// that never had an `.eh_frame_entry` section is answered from its
// `.eh_frame` sections, found by name; the others have every section looked
// at, their section lists walked together.
std::vector<int> unwind_kinds(const std::vector<zem_file *> &inputs) {
  auto placed = [](const zem_section_record *s) {
    return s->output_section == nullptr || !zem_is_abs_section(s->output_section);
  };
  std::vector<int> kinds(inputs.size(), 0);
  std::vector<zem_section_record *> heads;
  std::vector<size_t> walked;
  for (size_t i = 0; i < inputs.size(); ++i) {
    zem_file *input = inputs[i];
    if (!zem_elf_is_elf_handle(input) || zem_elf_data(input)->has_eh_frame_entry) {
      heads.push_back(input->first_section);
      walked.push_back(i);
      continue;
    }
    for (zem_section_record *s = zem_find_section(input, ".eh_frame"); s != nullptr && kinds[i] == 0;
         s = zem_find_next_section_same_name(nullptr, s))
      if (s->size > 8 && placed(s)) kinds[i] = 1;
  }
  auto look_at = [&](size_t w, zem_section_record *s) {
    int &kind = kinds[walked[w]];
    if (kind == 2 || !placed(s)) return;
    if (std::strncmp(s->name, ".eh_frame_entry", 15) == 0)
      kind = 2;
    else if (std::strcmp(s->name, ".eh_frame") == 0 && s->size > 8)
      kind = 1;
  };
  zem_walk_section_lists_together(heads.data(), heads.size(), look_at);
  return kinds;
}

void create_eh_frame_hdr() {
  zem_link_params &p = qv_link_params;
  std::vector<zem_file *> inputs;
  for (zem_file *input = p.input_files; input != nullptr; input = next_input(input))
    inputs.push_back(input);
  const std::vector<int> kinds = unwind_kinds(inputs);
  int seen = 0;
  zem_file *owner = nullptr;
  bool warn = false;
  for (size_t i = 0; i < inputs.size(); ++i) {
    zem_file *input = inputs[i];
    const int kind = kinds[i];
    if (kind != 0) {
      if (seen == 0) seen = kind;
      // The DWARF input is named: this one, or the first one that had a
      // table (this one when that was no ELF file and so was not kept).
      if (seen != kind)
        msg_einfo(_("%P%F: compact frame descriptions incompatible with DWARF2 .eh_frame from "
                    "%B\n"),
                  kind == 1 || owner == nullptr ? input : owner);
      if (owner == nullptr && (kind == 2 || p.eh_frame_hdr_kind != 0)) {
        warn = true;
        if (zem_elf_is_elf_handle(input)) owner = input;
      }
    }
    if (seen == 2) p.eh_frame_hdr_kind = 2;
  }
  if (owner != nullptr) {
    uint32_t flags = zem_elf_hooks_of(owner)->dynamic_section_flags | ZEM_SEC_READONLY;
    if (zem_section_record *hdr = zem_add_section_with_flags(owner, ".eh_frame_hdr", flags)) {
      hdr->alignment_power = 2;
      zem_elf_table(&p)->eh_frame_info.hdr_section = hdr;
      warn = false;
    }
  }
  if (warn) msg_einfo(_("%P: warning: Cannot create .eh_frame_hdr section, --eh-frame-hdr ignored.\n"));
}

// Adapts the ELF layout's checksum feed to a digest's feed.
struct DigestFeed {
  buildid_add_bytes add;
  void *context;
};

bool feed_output_contents(zem_file *output, buildid_add_bytes add, void *context) {
  DigestFeed feed{add, context};
  return zem_elf_layout_of(output)->checksum_contents(
      output,
      [](const void *bytes, uint64_t length, void *argument) {
        auto *f = static_cast<DigestFeed *>(argument);
        f->add(bytes, static_cast<std::size_t>(length), f->context);
      },
      &feed);
}

}  // namespace

// The built-in scripts hold two places each for `.plt` and `.got` (SPECIAL
// statements): the first inside the RELRO part for the secure PLT, the
// second after the data for the BSS PLT. One of each pair is disabled.
void ppc_emul_set_plt_got_places(ppc_emul e, int plt_kind) {
  lang_output_node *plt[2] = {}, *got[2] = {};
  int plt_count = 0, got_count = 0;
  for (lang_output_node *os = lang_output_list; os != nullptr; os = os->next_output) {
    if (os->constraint != SPECIAL) continue;
    if (std::strcmp(os->name, ".plt") == 0) {
      if (plt_count < 2) plt[plt_count] = os;
      ++plt_count;
    } else if (std::strcmp(os->name, ".got") == 0) {
      if (got_count < 2) got[got_count] = os;
      ++got_count;
    }
  }
  const int keep = plt_kind == 1 ? 0 : -1;
  if (plt_count == 2) {
    plt[0]->constraint = keep;
    plt[1]->constraint = -1 - keep;
  }
  if (got_count == 2) {
    got[0]->constraint = e.state.sdata_got ? -1 : keep;
    got[1]->constraint = e.state.sdata_got ? 0 : -1 - keep;
  }
}

void ppc_emul_after_inputs_opened(ppc_emul e) {
  zem_link_params &p = qv_link_params;
  if (is_ppc_elf_output(p.output)) {
    int plt_kind = ppc_elf_choose_plt_kind(p.output, &p);
    if (plt_kind < 0) msg_einfo(_("%X%P: select_plt_layout problem %E\n"));
    ppc_emul_set_plt_got_places(e, plt_kind);
  }
  emul_default_after_inputs_opened();
  if (!zem_is_elf_link_table(p.hash)) return;
  if (qv_run_options.out_implib_filename != nullptr) open_import_library();
  if (!e.state.build_id_style.empty()) create_build_id_section(e);
  if (p.output_kind == ZEM_OUTPUT_RELOCATABLE) {
    create_stack_note();
    return;
  }
  if (!p.traditional_format) create_eh_frame_hdr();
  if (ppc_emul_elf.search_needed_libraries) ppc_emul_elf.search_needed_libraries(e);
  if (p.eh_frame_hdr_kind == 2 && ppc_emul_elf.scan_eh_frame_entries &&
      !ppc_emul_elf.scan_eh_frame_entries(nullptr, &p))
    msg_einfo(_("%P%F: Failed to parse EH frame entries.\n"));
}

bool ppc_emul_write_build_id(zem_file *output) {
  zem_elf_output_data *out = zem_elf_data(output)->output;
  zem_section_record *note = out->build_id_section;
  zem_section_record *os = note->output_section;
  if (os == nullptr || zem_is_abs_section(os)) {
    msg_einfo(_("%P: warning: .note.vok.build-id section discarded, --build-id ignored.\n"));
    return true;
  }
  const zem_elf_section_extra *extra = zem_elf_section_data(os);
  uint8_t *contents = extra != nullptr ? extra->header.contents : nullptr;
  if (contents != nullptr) {
    contents += note->output_offset;
  } else {
    if (note->contents == nullptr) note->contents = static_cast<uint8_t *>(zem_pool_alloc(output, note->size));
    contents = note->contents;
  }
  const zem_target_record *target = output->target;
  target->write_header_32(4, contents);
  target->write_header_32(note->size - kBuildIdHeaderSize, contents + 4);
  target->write_header_32(kBuildIdNoteType, contents + 8);
  std::memcpy(contents + 12, "VOK", 4);
  if (!buildid_compute(output, out->build_id_style, feed_output_contents,
                       contents + kBuildIdHeaderSize, note->size - kBuildIdHeaderSize))
    return false;
  return zem_set_position(output, os->file_position + note->output_offset, SEEK_SET) == 0 &&
         zem_write_bytes(contents, note->size, output) == static_cast<int64_t>(note->size);
}

bool ppc_emul_open_shared_library(ppc_emul, const char *arch, search_dir_entry *dir,
                                  lang_input_node *node) {
  if (!node->from_library) return false;
  std::string path = std::string(dir->name) + "/";
  if (node->full_name_given)
    path += node->file_name;
  else
    path += std::string("lib") + node->file_name + arch + ".so";
  // Only a regular file is a candidate: a FIFO or a device would block or be read.
  if (!ppc_emul_may_open(path.c_str()) || !search_try_open_input(path.c_str(), node))
    return false;
  const char *written_name = node->file_name;
  node->file_name = lang_text_copy(path.c_str());
  zem_file *file = node->file;
  if (file->kind == ZEM_KIND_OBJECT && (file->file_flags & ZEM_F_DYNAMIC)) {
    if (!node->from_library || !node->search_dirs) msg_internal_error(__FILE__, __LINE__);
    zem_elf_set_needed_name(file, node->full_name_given ? written_name
                                                        : path_basename(node->file_name));
  }
  return true;
}

bool ppc_emul_known_input_file(ppc_emul, lang_input_node *node) {
  uint32_t library_class = node->as_needed ? ZEM_ELF_CLASS_AS_NEEDED : 0;
  if (!node->needed_for_dynamic) library_class |= ZEM_ELF_CLASS_NO_ADD_NEEDED;
  bool shared = node->file != nullptr && (node->file->file_flags & ZEM_F_DYNAMIC) != 0;
  if (node->just_symbols && shared)
    msg_einfo(_("%P%F: --just-symbols may not be used on DSO: %B\n"), node->file);
  // Only ELF shared libraries carry a library class.
  if (library_class != 0 && shared && zem_elf_is_elf_handle(node->file))
    zem_elf_set_library_class(node->file, library_class);
  return false;
}
