// The ELF and PowerPC options of the PowerPC ELF emulations: the rows they
// add to the scanner's tables, the effect of each option and -z keyword,
// and their help text.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qv/emul/eelf32ppc.h"
#include "qv/link/inputs.h"
#include "qv/msg/config.h"
#include "qv/msg/qvmsg.h"
#include "support/chars.h"
#include "support/checked_alloc.h"
#include "support/optscan.h"

namespace {

// Option codes of the emulation (and of one core option it also acts on).
enum : int {
  // Codes from 301 to 409 belong to options without a short form and lie above the range of a
  // single character. Each code must be the same in the kLongOptions row and in the switch of
  // ppc_emul_handle_option, and must differ from the other case labels there.
  OPT_QV_GENERATED_UNWIND_INFO = 301,
  OPT_NO_QV_GENERATED_UNWIND_INFO = 302,
  OPT_NO_TLS_OPTIMIZE = 321,
  OPT_NO_TLS_GET_ADDR_OPTIMIZE = 322,
  OPT_SECURE_PLT = 323,
  OPT_BSS_PLT = 324,
  OPT_SDATA_GOT = 325,
  OPT_EMIT_STUB_SYMS = 326,
  OPT_NO_EMIT_STUB_SYMS = 327,
  OPT_PPC476_WORKAROUND = 328,
  OPT_NO_PPC476_WORKAROUND = 329,
  OPT_NO_PIC_FIXUP = 330,
  OPT_VLE_RELOC_FIXUP = 331,
  OPT_NO_J700M913_REL_ERROR = 332,
  OPT_DISABLE_NEW_DTAGS = 400,
  OPT_ENABLE_NEW_DTAGS = 401,
  OPT_BGROUP = 402,
  OPT_EH_FRAME_HDR = 403,
  OPT_NO_EH_FRAME_HDR = 404,
  OPT_EXCLUDE_LIBS = 405,
  OPT_HASH_STYLE = 406,
  OPT_BUILD_ID = 407,
  OPT_AUDIT = 408,
  OPT_COMPRESS_DEBUG_SECTIONS = 409,
  // The value is the letter itself, so -P and --depaudit arrive at the same case. OPT_Z works
  // likewise for -z, which has no long row.
  OPT_DEPAUDIT = 'P',
  OPT_Z = 'z',
  // This code has no row in kLongOptions. It is listed so that the handler can react to it before
  // handing it back.
  OPT_TRADITIONAL_FORMAT = 194,
};

constexpr int kNone = OPTSCAN_NO_ARG, kRequired = OPTSCAN_REQUIRED_ARG,
              kOptional = OPTSCAN_OPTIONAL_ARG;

// The third field is null in every row, so an option is told apart by its code alone. The all-null
// last row ends the table and is copied along with the others.
constexpr optscan_long_option kLongOptions[] = {
    {"audit", kRequired, nullptr, OPT_AUDIT},
    {"Bgroup", kNone, nullptr, OPT_BGROUP},
    {"build-id", kOptional, nullptr, OPT_BUILD_ID},
    {"compress-debug-sections", kRequired, nullptr, OPT_COMPRESS_DEBUG_SECTIONS},
    {"depaudit", kRequired, nullptr, OPT_DEPAUDIT},
    {"disable-new-dtags", kNone, nullptr, OPT_DISABLE_NEW_DTAGS},
    {"enable-new-dtags", kNone, nullptr, OPT_ENABLE_NEW_DTAGS},
    {"eh-frame-hdr", kNone, nullptr, OPT_EH_FRAME_HDR},
    {"no-eh-frame-hdr", kNone, nullptr, OPT_NO_EH_FRAME_HDR},
    {"exclude-libs", kRequired, nullptr, OPT_EXCLUDE_LIBS},
    {"hash-style", kRequired, nullptr, OPT_HASH_STYLE},
    {"qv-generated-unwind-info", kNone, nullptr, OPT_QV_GENERATED_UNWIND_INFO},
    {"no-qv-generated-unwind-info", kNone, nullptr, OPT_NO_QV_GENERATED_UNWIND_INFO},
    {"emit-stub-syms", kNone, nullptr, OPT_EMIT_STUB_SYMS},
    {"no-emit-stub-syms", kNone, nullptr, OPT_NO_EMIT_STUB_SYMS},
    {"no-tls-optimize", kNone, nullptr, OPT_NO_TLS_OPTIMIZE},
    {"no-tls-get-addr-optimize", kNone, nullptr, OPT_NO_TLS_GET_ADDR_OPTIMIZE},
    {"secure-plt", kNone, nullptr, OPT_SECURE_PLT},
    {"bss-plt", kNone, nullptr, OPT_BSS_PLT},
    {"sdata-got", kNone, nullptr, OPT_SDATA_GOT},
    {"ppc476-workaround", kOptional, nullptr, OPT_PPC476_WORKAROUND},
    {"no-ppc476-workaround", kNone, nullptr, OPT_NO_PPC476_WORKAROUND},
    {"no-pic-fixup", kNone, nullptr, OPT_NO_PIC_FIXUP},
    {"vle-reloc-fixup", kNone, nullptr, OPT_VLE_RELOC_FIXUP},
    // The trailing blank keeps the literal name from ever matching: the
    // option is reached as the unique abbreviation --no-j700m913-rel-error.
    {"no-j700m913-rel-error ", kNone, nullptr, OPT_NO_J700M913_REL_ERROR},
    {nullptr, 0, nullptr, 0},
};
// The count includes the closing null row, so a copy of this many rows carries its own end mark.
constexpr int kLongOptionRows = sizeof(kLongOptions) / sizeof(kLongOptions[0]);

// Both letters take an argument. Their handlers use it without a null test, so the colons must
// stay.
constexpr char kShortOptions[] = "z:P:";

// An unsigned number with the usual base prefixes, wholly consumed.
bool parse_number(const char *text, unsigned long long *value) {
  // strtoull sets errno on overflow but does not clear it on success, so an old error left there
  // would make a good number fail.
  char *end = nullptr;
  errno = 0;
  *value = std::strtoull(text, &end, 0);
  // The tests refuse, in turn, overflow of 64 bits, text without digits, trailing characters and
  // values beyond 32 bits. "0x10000" gives 65536 and "010" gives 8, while "64k" fails because the
  // k is left over. The value is written even when the result is false.
  return errno == 0 && end != text && *end == '\0' && *value <= 0xffffffffull;
}
// An empty value reads as 0.
bool parse_number_or_empty(const char *text, unsigned long long *value) {
  // parse_number would refuse empty text for lack of digits, so this case is settled first. It
  // makes "-z max-page-size=" the same as "-z max-page-size=0".
  if (*text == '\0') {
    *value = 0;
    return true;
  }
  return parse_number(text, value);
}

// Clearing the lowest set bit leaves zero for a power of two: 4096 & 4095 is 0, but 6144 & 6143 is
// 4096. Zero passes too, so a caller that must refuse it needs its own test.
bool at_most_one_bit(unsigned long long value) { return (value & (value - 1)) == 0; }

void set_build_id(ppc_emul e, const char *arg) {
  // Clearing first lets the last --build-id win, and "none" needs no branch of its own: it leaves
  // the style empty. The option without a value selects sha1.
  e.state.build_id_style.clear();
  if (arg == nullptr)
    e.state.build_id_style = "sha1";
  else if (std::strcmp(arg, "none") != 0)
    e.state.build_id_style = arg;
}

bool equal_ignoring_case(const char *a, const char *b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (char_to_lower(static_cast<unsigned char>(*a)) != char_to_lower(static_cast<unsigned char>(*b)))
      return false;
  // The loop ends at the end of the shorter string, so the two are equal only if both ended there.
  // "zlib" against "zlib-vok" compares '\0' with '-' and fails, which keeps a prefix from
  // matching.
  return *a == *b;
}

void set_compress_debug(const char *arg) {
  struct Choice {
    const char *name;
    uint32_t value;
  };
  // "zlib" and "zlib-gabi" are two names for one setting. Names are compared whole, so the order
  // of the rows does not matter.
  static constexpr Choice kChoices[] = {{"none", 0}, {"zlib", 5}, {"zlib-vok", 3}, {"zlib-gabi", 5}};
  for (const Choice &choice : kChoices) {
    if (equal_ignoring_case(arg, choice.name)) {
      qv_link_params.compress_debug = choice.value;
      return;
    }
  }
  msg_einfo(_("%P%F: invalid --compress-debug-sections option: `%s'\n"), arg);
}

void set_hash_style(const char *arg) {
  // Both are cleared first so that the option replaces an earlier choice instead of adding to it:
  // --hash-style=both followed by --hash-style=sysv leaves just the sysv table.
  qv_link_params.emit_sysv_hash = 0;
  qv_link_params.emit_vok_hash = 0;
  if (std::strcmp(arg, "sysv") == 0) {
    qv_link_params.emit_sysv_hash = 1;
  } else if (std::strcmp(arg, "vok") == 0) {
    qv_link_params.emit_vok_hash = 1;
  } else if (std::strcmp(arg, "both") == 0) {
    qv_link_params.emit_sysv_hash = 1;
    qv_link_params.emit_vok_hash = 1;
  } else {
    msg_einfo(_("%P%F: invalid hash style `%s'\n"), arg);
  }
}

void set_ppc476_workaround(ppc_emul e, const char *arg) {
  e.state.options.ppc476_workaround = 1;
  // Without a value the page size keeps whatever it held before, including one set by an earlier
  // use of the option.
  if (arg == nullptr) return;
  unsigned long long value = 0;
  // Zero is accepted as it stands. Any other size must be a power of two of at least 4096, so 2048
  // is too small and 6144 has two bits set.
  if (!parse_number(arg, &value) || (value != 0 && (value < 4096 || !at_most_one_bit(value))))
    msg_einfo(_("%P%F: invalid pagesize `%s'\n"), arg);
  e.state.options.pagesize = static_cast<int32_t>(value);
}

// DT_FLAGS and DT_FLAGS_1 bits of the -z keywords.
constexpr uint32_t DF_ORIGIN = 0x1, DF_BIND_NOW = 0x8;
// DF_1_GROUP has no -z keyword; -Bgroup sets it.
constexpr uint32_t DF_1_NOW = 0x1, DF_1_GLOBAL = 0x2, DF_1_GROUP = 0x4, DF_1_NODELETE = 0x8,
                   DF_1_LOADFLTR = 0x10, DF_1_INITFIRST = 0x20, DF_1_NOOPEN = 0x40,
                   DF_1_ORIGIN = 0x80, DF_1_INTERPOSE = 0x400, DF_1_NODEFLIB = 0x800,
                   DF_1_NODUMP = 0x1000;

// The keywords that only set one DT_FLAGS_1 bit.
struct Flag1Keyword {
  const char *name;
  uint32_t bit;
};
// "now" and "origin" are missing here because they also set a DT_FLAGS bit. They have branches of
// their own in handle_z_keyword.
constexpr Flag1Keyword kFlag1Keywords[] = {
    {"global", DF_1_GLOBAL},         {"initfirst", DF_1_INITFIRST}, {"interpose", DF_1_INTERPOSE},
    {"loadfltr", DF_1_LOADFLTR},     {"nodefaultlib", DF_1_NODEFLIB}, {"nodelete", DF_1_NODELETE},
    {"nodlopen", DF_1_NOOPEN},       {"nodump", DF_1_NODUMP},
};

// A -z keyword that takes a value: the value when `arg` begins with it.
const char *value_of(const char *arg, const char *keyword) {
  size_t length = std::strlen(keyword);
  // The keyword is passed with its '=', so the result points just past it, into `arg` itself, and
  // may be an empty string. "max-page-size" without the '=' does not match.
  return std::strncmp(arg, keyword, length) == 0 ? arg + length : nullptr;
}

// Keywords act at once, in the order they are given, so of two opposed ones such as "relro" and
// "norelro" the later holds.
void handle_z_keyword(const char *arg) {
  zem_link_params &p = qv_link_params;
  unsigned long long value = 0;
  // This covers references from objects only; -Bgroup makes unresolved symbols in shared libraries
  // errors as well.
  if (std::strcmp(arg, "defs") == 0) {
    p.unresolved_in_objects = ZEM_UNRESOLVED_ERROR;
  } else if (std::strcmp(arg, "muldefs") == 0) {
    p.allow_multiple_definition = 1;
  } else if (const char *text = value_of(arg, "max-page-size=")) {
    // An empty value and 0 both pass and store 0. 0x10000 is accepted, while 0x18000 is refused
    // because it has two bits set.
    if (!parse_number_or_empty(text, &value) || !at_most_one_bit(value))
      msg_einfo(_("%P%F: invalid maxium page size `%s'\n"), text);
    qv_settings.max_page_size = static_cast<uint32_t>(value);
  } else if (const char *text = value_of(arg, "common-page-size=")) {
    if (!parse_number_or_empty(text, &value) || !at_most_one_bit(value))
      msg_einfo(_("%P%F: invalid common page size `%s'\n"), text);
    qv_settings.common_page_size = static_cast<uint32_t>(value);
  } else if (const char *text = value_of(arg, "stack-size=")) {
    // The field is signed, so the largest size is 0x7fffffff; 0x80000000 would turn negative and
    // is refused.
    if (!parse_number_or_empty(text, &value) || static_cast<int32_t>(value) < 0)
      msg_einfo(_("%P%F: invalid stack size `%s'\n"), text);
    // -1 is "explicitly zero", as opposed to unset.
    p.stack_size = value == 0 ? -1 : static_cast<int32_t>(value);
  } else if (std::strcmp(arg, "execstack") == 0) {
    // The two flags are separate fields, so each keyword sets its own and clears the other;
    // otherwise both could be set after "execstack" and "noexecstack".
    p.execstack = 1;
    p.noexecstack = 0;
  } else if (std::strcmp(arg, "noexecstack") == 0) {
    p.noexecstack = 1;
    p.execstack = 0;
  } else if (std::strcmp(arg, "now") == 0) {
    // Immediate binding is recorded in both flag words, and "lazy" has to clear both to undo it.
    // The other bits of each word are kept.
    p.dt_flags |= DF_BIND_NOW;
    p.dt_flags_1 |= DF_1_NOW;
  } else if (std::strcmp(arg, "lazy") == 0) {
    p.dt_flags &= ~DF_BIND_NOW;
    p.dt_flags_1 &= ~DF_1_NOW;
  } else if (std::strcmp(arg, "origin") == 0) {
    p.dt_flags |= DF_ORIGIN;
    p.dt_flags_1 |= DF_1_ORIGIN;
  } else if (std::strcmp(arg, "combreloc") == 0) {
    p.combreloc = 1;
  } else if (std::strcmp(arg, "nocombreloc") == 0) {
    p.combreloc = 0;
  } else if (std::strcmp(arg, "nocopyreloc") == 0) {
    p.no_copy_relocs = 1;
  } else if (std::strcmp(arg, "relro") == 0) {
    p.relro = 1;
  } else if (std::strcmp(arg, "norelro") == 0) {
    p.relro = 0;
  } else if (std::strcmp(arg, "common") == 0) {
    p.common_symbol_type = 1;
  } else if (std::strcmp(arg, "nocommon") == 0) {
    p.common_symbol_type = 2;
  } else if (std::strcmp(arg, "text") == 0) {
    p.text_relocs_are_errors = 1;
  } else if (std::strcmp(arg, "notext") == 0 || std::strcmp(arg, "textoff") == 0) {
    p.text_relocs_are_errors = 0;
  } else {
    // The table is searched after all the special keywords. A match returns at once, so the
    // warning below is reached just for names found nowhere.
    for (const Flag1Keyword &keyword : kFlag1Keywords) {
      if (std::strcmp(arg, keyword.name) == 0) {
        p.dt_flags_1 |= keyword.bit;
        return;
      }
    }
    msg_einfo(_("%P: warning: -z %s ignored.\n"), arg);
  }
}

}  // namespace

// Both tables must be heap blocks that can be reallocated, and the caller's pointers are replaced
// because the blocks may move. The lengths passed in must leave out the old end marks, so that the
// new entries overwrite them; entries placed behind an old mark would not be seen.
void ppc_emul_extend_option_tables(int short_length, char **short_options, int long_count,
                                   optscan_long_option **long_table) {
  *short_options = static_cast<char *>(
      checked_realloc(*short_options, static_cast<size_t>(short_length) + sizeof kShortOptions));
  // sizeof counts the terminating null, so 5 bytes are copied for the 4 characters and the joined
  // string is ended again.
  std::memcpy(*short_options + short_length, kShortOptions, sizeof kShortOptions);
  *long_table = static_cast<optscan_long_option *>(checked_realloc(
      *long_table, (static_cast<size_t>(long_count) + kLongOptionRows) * sizeof(optscan_long_option)));
  // The copied rows end with the null row, which closes the enlarged table.
  std::memcpy(*long_table + long_count, kLongOptions, sizeof kLongOptions);
}

// Adds a name to a separated list unless it is already an element of it. The first occurrence
// keeps its place, so the order is that of the first mentions.
void ppc_emul_append_separated(std::string &list, const char *name, char separator) {
  if (list.empty()) {
    list = name;
    return;
  }
  const size_t length = std::strlen(name);
  // The bound is <= so that an empty last element, after a trailing separator, is looked at too.
  // After the last element `start` becomes size + 1 and the loop ends.
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(separator, start);
    if (end == std::string::npos) end = list.size();
    // Whole elements are compared, not substrings. With "a.so:b.so" and the name "b.so", the
    // element from 5 to 9 has length 4 and matches, so nothing is added; the name "b" has length
    // 1, matches neither element and is appended.
    if (end - start == length && list.compare(start, length, name) == 0) return;
    start = end + 1;
  }
  list += separator;
  list += name;
}

// Returns true when the option is fully dealt with here, and false when the caller still has to
// handle it, which covers codes unknown to this switch.
bool ppc_emul_handle_option(ppc_emul e, int code) {
  ppc_link_options &options = e.state.options;
  // The argument is read from the scanner's global. It may be null for --build-id and
  // --ppc476-workaround, whose values are optional and whose setters test for that; the other
  // cases that use it have a required argument.
  const char *arg = optscan_arg;
  switch (code) {
    case OPT_AUDIT:
      ppc_emul_append_separated(e.state.audit, arg, qv_link_params.path_separator);
      break;
    case OPT_DEPAUDIT:
      ppc_emul_append_separated(e.state.depaudit, arg, qv_link_params.path_separator);
      break;
    case OPT_BGROUP:
      // A group must resolve within itself, so besides the flag bit, unresolved symbols become
      // errors in objects and in shared libraries.
      qv_link_params.dt_flags_1 |= DF_1_GROUP;
      qv_link_params.unresolved_in_objects = ZEM_UNRESOLVED_ERROR;
      qv_link_params.unresolved_in_shared_libs = ZEM_UNRESOLVED_ERROR;
      break;
    case OPT_BUILD_ID: set_build_id(e, arg); break;
    case OPT_COMPRESS_DEBUG_SECTIONS: set_compress_debug(arg); break;
    case OPT_DISABLE_NEW_DTAGS: qv_link_params.new_dtags = 0; break;
    case OPT_ENABLE_NEW_DTAGS: qv_link_params.new_dtags = 1; break;
    case OPT_EH_FRAME_HDR: qv_link_params.eh_frame_hdr_kind = 1; break;
    case OPT_NO_EH_FRAME_HDR: qv_link_params.eh_frame_hdr_kind = 0; break;
    case OPT_EXCLUDE_LIBS: lang_note_excluded_libs(arg); break;
    case OPT_HASH_STYLE: set_hash_style(arg); break;
    case OPT_QV_GENERATED_UNWIND_INFO: qv_link_params.no_generated_unwind_info = 0; break;
    case OPT_NO_QV_GENERATED_UNWIND_INFO: qv_link_params.no_generated_unwind_info = 1; break;
    case OPT_NO_TLS_OPTIMIZE: e.state.no_tls_optimize = true; break;
    case OPT_NO_TLS_GET_ADDR_OPTIMIZE: options.no_tls_get_addr_opt = 1; break;
    case OPT_SECURE_PLT: options.plt_style = PPC_PLT_STYLE_SECURE; break;
    case OPT_BSS_PLT: options.plt_style = PPC_PLT_STYLE_BSS; break;
    case OPT_SDATA_GOT: e.state.sdata_got = true; break;
    case OPT_EMIT_STUB_SYMS: options.emit_stub_syms = 1; break;
    case OPT_NO_EMIT_STUB_SYMS: options.emit_stub_syms = 0; break;
    case OPT_PPC476_WORKAROUND: set_ppc476_workaround(e, arg); break;
    // Only the switch is cleared; a page size given earlier stays stored.
    case OPT_NO_PPC476_WORKAROUND: options.ppc476_workaround = 0; break;
    case OPT_NO_PIC_FIXUP: options.pic_fixup = -1; break;
    case OPT_VLE_RELOC_FIXUP: options.vle_reloc_fixup = 1; break;
    case OPT_NO_J700M913_REL_ERROR: options.no_j700m913_rel_error = 1; break;
    case OPT_Z: handle_z_keyword(arg); break;
    case OPT_TRADITIONAL_FORMAT:
      // The core handles the option as well.
      e.state.no_tls_optimize = true;
      options.no_tls_get_addr_opt = 1;
      // The TLS settings are made here, yet false is returned on purpose: true would keep the core
      // from acting on the option.
      return false;
    default: return false;
  }
  return true;
}

// Lists the PowerPC options only. The general ELF ones, such as --audit, --build-id and -z, are
// accepted by this code but not described in this text, and a new PowerPC row in kLongOptions
// needs its line added here by hand.
void ppc_emul_print_option_help(FILE *stream) {
  std::fputs(_("  --emit-stub-syms            Label linker stubs with a symbol.\n"
               "  --no-emit-stub-syms         Don't label linker stubs with a symbol.\n"
               "  --no-tls-optimize           Don't try to optimize TLS accesses.\n"
               "  --no-tls-get-addr-optimize  Don't use a special __tls_get_addr call.\n"
               "  --secure-plt                Use new-style PLT if possible.\n"
               "  --bss-plt                   Force old-style BSS PLT.\n"
               "  --sdata-got                 Force GOT location just before .sdata.\n"
               "  --ppc476-workaround [=pagesize]\n"
               "                              Avoid a cache bug on ppc476.\n"
               "  --no-ppc476-workaround      Disable workaround.\n"
               "  --no-pic-fixup              Don't edit non-pic to pic.\n"
               "  --vle-reloc-fixup           Correct old object file 16A/16D relocation.\n"
               "  --no-j700m913-rel-error     Disable j700m913 relocation error.\n"),
             stream);
}
