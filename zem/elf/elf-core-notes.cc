// The handlers of core-file notes by owner: the generic (Linux and
// "CORE") notes and those of FreeBSD, NetBSD, OpenBSD and QNX. Every field
// is read only after the descriptor has been found long enough for it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zem/core/archures.h"
#include "zem/core/section.h"
#include "zem/core/target.h"
#include "zem/elf/elf-notes.h"

namespace {

// A word of the descriptor at `offset`, or `fallback` when the descriptor
// is too short to hold it.
uint32_t word_at(zem_file *handle, const zem_elf_note *note, uint32_t offset,
                 uint32_t fallback = 0) {
  // The sum is taken in 64 bits so that a large offset can't wrap round and pass. With a 4-byte
  // descriptor, offset 0 is read and offset 1 already gives the fallback.
  if (uint64_t{offset} + 4 > note->descsz) return fallback;
  return handle->target->read_data_u32(note->desc + offset);
}

// `end` is exclusive: has(note, 28) means that bytes 0 to 27 are present.
bool has(const zem_elf_note *note, uint64_t end) { return note->descsz >= end; }

zem_elf_core_data *core_of(zem_file *handle) { return zem_elf_data(handle)->core; }

// The six bytes are "LINUX" and its terminating NUL, so a longer name that only starts with these
// letters doesn't match.
bool is_linux(const zem_elf_note *note) {
  return note->namesz == 6 && memcmp(note->name, "LINUX", 6) == 0;
}

// An ".auxv"-like section: the descriptor (from `skip` bytes on), made even
// when one of the name exists.
bool whole_section(zem_file *handle, const char *name, const zem_elf_note *note,
                   uint32_t skip = 0) {
  // A descriptor shorter than the skipped part is passed over as a success; going on would make
  // the subtraction below wrap to a huge size.
  if (note->descsz < skip) return true;
  return _zem_elf_core_section(handle, name, note->descsz - skip, uint64_t{note->desc_position} + skip,
                               2) != nullptr;
}

// Gives null for a type without a section name, which the caller takes as a note to ignore, not as
// a failure.
const char *linux_register_section(uint32_t type) {
  static const char *const s390[] = {
      ".reg-s390-high-gprs", ".reg-s390-timer",      ".reg-s390-todcmp",
      ".reg-s390-todpreg",   ".reg-s390-ctrs",       ".reg-s390-prefix",
      ".reg-s390-last-break", ".reg-s390-system-call", ".reg-s390-tdb",
      ".reg-s390-vxrs-low",  ".reg-s390-vxrs-high"};
  switch (type) {
    case 256: return ".reg-ppc-vmx";
    case 258: return ".reg-ppc-vsx";
    case 514: return ".reg-xstate";
    case 1024: return ".reg-arm-vfp";
    case 1025: return ".reg-aarch-tls";
    case 1026: return ".reg-aarch-hw-break";
    case 1027: return ".reg-aarch-hw-watch";
    case 0x46e62b7f: return ".reg-xfp";
    default: break;
  }
  // The table is indexed by the distance from 768, so 778 reaches its eleventh and last name. A
  // new name needs this upper bound raised with it.
  if (type >= 768 && type <= 778) return s390[type - 768];
  return nullptr;
}

// The first word selects the layout of the rest. The caller has already required 728 bytes, which
// is just enough for the largest fixed layout here: 12 bytes of header and 716 of registers.
bool win32_note(zem_file *handle, zem_elf_note *note) {
  zem_elf_core_data *core = core_of(handle);
  char name[64];
  switch (word_at(handle, note, 0)) {
    case 1:
      core->pid = static_cast<int>(word_at(handle, note, 8));
      core->signal = static_cast<int>(word_at(handle, note, 12));
      return true;
    case 2: {
      const uint32_t thread = word_at(handle, note, 8);
      snprintf(name, sizeof name, ".reg/%ld", static_cast<long>(thread));
      zem_section_record *s =
          _zem_elf_core_section(handle, name, 716, uint64_t{note->desc_position} + 12, 2);
      if (s == nullptr) return false;
      // The first thread with a nonzero id also supplies the plain ".reg", over the same file
      // bytes. If threads 5 and 9 come in that order, the result is .reg/5, .reg and .reg/9, with
      // .reg showing thread 5.
      if (thread != 0 && zem_find_section(handle, ".reg") == nullptr)
        return _zem_elf_core_section(handle, ".reg", 716, s->file_position, 2) != nullptr;
      return true;
    }
    case 3:
      // The name carries the word at offset 4, padded to eight hex digits: 0x400000 gives
      // ".module/00400000". The section covers the whole descriptor, leading words included.
      snprintf(name, sizeof name, ".module/%08lx",
               static_cast<unsigned long>(word_at(handle, note, 4)));
      return _zem_elf_core_section(handle, name, note->descsz, note->desc_position, 2) != nullptr;
    default:
      return true;
  }
}

}  // namespace

// Types that nothing here knows return true, so an unfamiliar note doesn't stop the core from
// being read. False is left for a section that could not be made.
bool _zem_elf_generic_core_note(zem_file *handle, zem_elf_note *note) {
  const zem_elf_target_hooks *hooks = zem_elf_hooks_of(handle);
  switch (note->type) {
    case 1:
      // The note counts as handled whether or not the target has a hook, and nothing the hook
      // reports is passed on.
      if (hooks->read_core_status_note != nullptr) hooks->read_core_status_note(handle, note);
      return true;
    case 2:
      return _zem_elf_note_pseudosection(handle, ".reg2", note);
    case 3:
    case 13:
      if (hooks->read_core_process_note != nullptr) hooks->read_core_process_note(handle, note);
      return true;
    case 6:
      return whole_section(handle, ".auxv", note);
    case 18:
      // The name length is tested before memcmp so that the comparison stays within the name.
      if (note->descsz >= 728 && note->namesz >= 5 && memcmp(note->name, "win32", 5) == 0)
        return win32_note(handle, note);
      return true;
    case 0x46494c45:
      return _zem_elf_note_pseudosection(handle, ".note.linuxcore.file", note);
    case 0x53494749:
      return _zem_elf_note_pseudosection(handle, ".note.linuxcore.siginfo", note);
    default:
      break;
  }
  // The register-set numbers below have their meaning only under the "LINUX" owner; the same
  // number from another owner is ignored.
  if (!is_linux(note)) return true;
  const char *name = linux_register_section(note->type);
  return name == nullptr || _zem_elf_note_pseudosection(handle, name, note);
}

bool _zem_elf_freebsd_core_note(zem_file *handle, zem_elf_note *note) {
  zem_elf_core_data *core = core_of(handle);
  // Word size decides every offset below; a handle without a machine is read with the 32-bit
  // layout.
  const unsigned bits = handle->machine != nullptr ? handle->machine->bits_per_word : 32;
  switch (note->type) {
    case 1: {
      if (!has(note, 4) || word_at(handle, note, 0) != 1) return false;
      uint64_t register_size;
      uint32_t fields;
      if (bits == 32) {
        // 28 bytes is where the 32-bit registers start (16 + 12). The 64-bit minimum of 44 covers
        // only the fields, as its registers start at 48 after padding; the range check further
        // down refuses what lies between.
        if (!has(note, 28)) return false;
        register_size = word_at(handle, note, 8);
        fields = 16;
      } else if (bits == 64) {
        if (!has(note, 44)) return false;
        register_size = handle->target->read_data_u64(note->desc + 16);
        fields = 32;
      } else {
        return false;
      }
      // The first nonzero signal is kept while the thread id is replaced by each status note, so
      // after several notes the two may come from different threads.
      if (core->signal == 0) core->signal = static_cast<int>(word_at(handle, note, fields + 4));
      core->lwpid = static_cast<int>(word_at(handle, note, fields + 8));
      const uint64_t start = uint64_t{fields} + 12 + (bits == 64 ? 4 : 0);
      // The registers must lie within the descriptor.
      if (start > note->descsz || register_size > note->descsz - start) return false;
      return zem_elf_make_core_pseudosection(handle, ".reg", static_cast<uint32_t>(register_size),
                                             note->desc_position + start);
    }
    case 2:
      return _zem_elf_note_pseudosection(handle, ".reg2", note);
    case 3: {
      // The two strings take 17 and 81 bytes. From offset 8 they end at 106, and from 16 at 114,
      // which alignment rounds to 108 and 116 for the process id. The 64-bit minimum includes that
      // id; the 32-bit one doesn't, hence the separate test before it is read.
      const uint32_t minimum = bits == 64 ? 120 : 108;
      if (note->descsz < minimum || word_at(handle, note, 0) != 1) return false;
      const uint32_t program_at = bits == 64 ? 16 : 8;
      core->program = zem_elf_copy_core_string(handle, note->desc + program_at, 17);
      core->command = zem_elf_copy_core_string(handle, note->desc + program_at + 17, 81);
      const uint32_t pid_at = bits == 64 ? 116 : 108;
      if (has(note, pid_at + 4)) core->pid = static_cast<int>(word_at(handle, note, pid_at));
      return core->program != nullptr && core->command != nullptr;
    }
    case 7:
      // Eight is the length of "FreeBSD" with its NUL. A name of another length makes the note
      // ignored, not refused.
      return note->namesz != 8 || _zem_elf_note_pseudosection(handle, ".thrmisc", note);
    case 16:
      // A descriptor shorter than its leading word holds no vector at all.
      return note->descsz < 4 || whole_section(handle, ".auxv", note, 4);
    case 514:
      return note->namesz != 8 || _zem_elf_note_pseudosection(handle, ".reg-xstate", note);
    default:
      return true;
  }
}

bool _zem_elf_netbsd_core_note(zem_file *handle, zem_elf_note *note) {
  zem_elf_core_data *core = core_of(handle);
  // The owner name may carry a thread id after '@', and it is taken before the type is looked at,
  // so it applies to every kind of note.
  if (const void *at = memchr(note->name, '@', note->namesz)) {
    const char *digits = static_cast<const char *>(at) + 1;
    const size_t room = note->namesz - (digits - note->name);
    // The name need not end in NUL, so at most 15 characters go into a zeroed buffer, where atoi
    // is sure to find an end. Nothing after the '@' gives 0.
    char text[16] = {};
    memcpy(text, digits, room < sizeof text - 1 ? room : sizeof text - 1);
    core->lwpid = atoi(text);
  }
  if (note->type == 1) {
    // At least one byte of the command must be present; a shorter note is skipped with no field
    // changed.
    if (!has(note, 124 + 1)) return true;
    core->signal = static_cast<int>(word_at(handle, note, 8));
    core->pid = static_cast<int>(word_at(handle, note, 80));
    // The copy is limited to what the descriptor holds: 130 bytes leave 6 for the command, and 155
    // or more give the full 31.
    const uint32_t room = note->descsz - 124 < 31 ? note->descsz - 124 : 31;
    core->command = zem_elf_copy_core_string(handle, note->desc + 124, room);
    if (core->command == nullptr) return false;
    return _zem_elf_note_pseudosection(handle, ".note.netbsdcore.procinfo", note);
  }
  if (note->type < 32) return true;
  const zem_arch_family arch = zem_architecture_of(handle);
  // These two families number their register notes 32 and 34; the others use 33 and 35.
  const bool low = arch == 6 || arch == 38;
  if (note->type == (low ? 32u : 33u)) return _zem_elf_note_pseudosection(handle, ".reg", note);
  if (note->type == (low ? 34u : 35u)) return _zem_elf_note_pseudosection(handle, ".reg2", note);
  return true;
}

bool _zem_elf_openbsd_core_note(zem_file *handle, zem_elf_note *note) {
  zem_elf_core_data *core = core_of(handle);
  switch (note->type) {
    case 10:
      // The command starts at 72, so a descriptor that ends there or earlier is skipped before
      // signal or process id is touched.
      if (!has(note, 72 + 1)) return true;
      core->signal = static_cast<int>(word_at(handle, note, 8));
      core->pid = static_cast<int>(word_at(handle, note, 32));
      core->command = zem_elf_copy_core_string(
          handle, note->desc + 72, note->descsz - 72 < 31 ? note->descsz - 72 : 31);
      return core->command != nullptr;
    case 11: return whole_section(handle, ".auxv", note);
    case 20: return _zem_elf_note_pseudosection(handle, ".reg", note);
    case 21: return _zem_elf_note_pseudosection(handle, ".reg2", note);
    case 22: return _zem_elf_note_pseudosection(handle, ".reg-xfp", note);
    case 23: return whole_section(handle, ".wcookie", note);
    default: return true;
  }
}

namespace {
// The thread id of the last QNX status note, kept across core files.
long qnx_thread = 1;

// Names the section after the thread of the latest status note, so a thread's status note has to
// be handled before its register notes.
bool qnx_thread_section(zem_file *handle, const char *name, zem_elf_note *note,
                        bool plain_only_for_current) {
  char threaded[64];
  snprintf(threaded, sizeof threaded, "%s/%ld", name, qnx_thread);
  zem_section_record *s =
      _zem_elf_core_section(handle, threaded, note->descsz, note->desc_position, 2);
  if (s == nullptr) return false;
  const bool current = !plain_only_for_current || qnx_thread == core_of(handle)->lwpid;
  // The plain name is made once, by the first section that qualifies, and later ones leave it
  // alone.
  if (!current || zem_find_section(handle, name) != nullptr) return true;
  return _zem_elf_core_section(handle, name, note->descsz, note->desc_position, 2) != nullptr;
}
}  // namespace

bool _zem_elf_qnx_core_note(zem_file *handle, zem_elf_note *note) {
  zem_elf_core_data *core = core_of(handle);
  switch (note->type) {
    case 7:
      return _zem_elf_note_pseudosection(handle, ".qnx_core_info", note);
    case 8: {
      if (!has(note, 16)) return true;
      core->pid = static_cast<int>(word_at(handle, note, 0));
      qnx_thread = static_cast<long>(word_at(handle, note, 4));
      // Read as signed, so a value with the top bit set is negative and, like zero, leaves the
      // recorded signal and thread as they were.
      const int16_t signal = static_cast<int16_t>(handle->target->read_data_u16(note->desc + 14));
      if (signal > 0) {
        core->signal = signal;
        core->lwpid = static_cast<int>(qnx_thread);
      }
      // This flag makes the thread current even without a signal. It must be settled before the
      // register notes follow, since they compare against lwpid.
      if (word_at(handle, note, 8) & 0x80) core->lwpid = static_cast<int>(qnx_thread);
      return qnx_thread_section(handle, ".qnx_core_status", note, false);
    }
    // Only the current thread gets the plain name: if thread 1 has signal 11 and thread 2 has
    // neither signal nor flag, the sections are .reg/1, .reg and .reg/2.
    case 9: return qnx_thread_section(handle, ".reg", note, true);
    case 10: return qnx_thread_section(handle, ".reg2", note, true);
    default: return true;
  }
}
