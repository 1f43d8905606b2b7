// The built-in linker scripts of the PowerPC ELF emulations. One statement
// list, written once, yields all 52 texts: each row carries the kinds and
// the flavour it belongs to.
#include "qv/emul/ppcscripts.h"

#include <array>
#include <string>

#include "qv/msg/config.h"
#include "zem/core/link_params.h"

namespace {

using Kind = ppc_script_kind;
using Flavour = ppc_script_flavour;

// Indexed by the enum value of the kind, so the order has to follow the enum in the header
// exactly. A missing entry would still compile and leave a null pointer at the end.
constexpr const char *kSuffixes[kPpcScriptKindCount] = {
    ".xu", ".xr", ".xbn", ".xn", ".xd", ".xdw", ".xdc", ".xs", ".xsw", ".xsc", ".x", ".xw", ".xc"};

// Same order as kSuffixes. Three titles are split over two adjacent literals, which the compiler
// joins, so a comma belongs only after the last piece of a title; a stray one would shift the
// titles that follow it.
constexpr const char *kTitles[kPpcScriptKindCount] = {
    "/* Script for qv -Ur: link w/out relocation, do create constructors */",
    "/* Script for qv -r: link without relocation */",
    "/* Script for -N: mix text and data on same page; don't align data */",
    "/* Script for -n: mix text and data on same page */",
    "/* Script for qv -pie: link position independent executable */",
    "/* Script for -pie -z combreloc -z now -z relro: position independent executable, "
    "combine & sort relocs */",
    "/* Script for -pie -z combreloc: position independent executable, combine & sort relocs */",
    "/* Script for qv --shared: link shared library */",
    "/* Script for --shared -z combreloc -z now -z relro: shared library, combine & sort "
    "relocs */",
    "/* Script for --shared -z combreloc: shared library, combine & sort relocs */",
    "/* Default linker script, for normal executables */",
    "/* Script for -z combreloc -z now -z relro: combine and sort reloc sections */",
    "/* Script for -z combreloc: combine and sort reloc sections */",
};

// What a kind is, as the statement list asks it.
struct KindTraits {
  // Apart from the title, a script depends on its kind only through these flags. Kinds with equal
  // flags, such as xn and x, therefore get the same statements. The flag now is set only together
  // with comb.
  bool relocatable, constructors, executable, pie, shared, comb, now, mixed;
};

// Starts with all flags false, so a case names only what is true for it. A new kind needs a case
// here as well as rows in both tables above.
constexpr KindTraits traits_of(Kind kind) {
  KindTraits t{};
  switch (kind) {
    case Kind::xu: t.relocatable = t.constructors = true; break;
    case Kind::xr: t.relocatable = true; break;
    case Kind::xbn: t.executable = t.mixed = true; break;
    case Kind::xn: case Kind::x: t.executable = true; break;
    case Kind::xc: t.executable = t.comb = true; break;
    case Kind::xw: t.executable = t.comb = t.now = true; break;
    case Kind::xd: t.pie = true; break;
    case Kind::xdc: t.pie = t.comb = true; break;
    case Kind::xdw: t.pie = t.comb = t.now = true; break;
    case Kind::xs: t.shared = true; break;
    case Kind::xsc: t.shared = t.comb = true; break;
    case Kind::xsw: t.shared = t.comb = t.now = true; break;
  }
  return t;
}

// The relocation sections in script order, with the link-once letter of
// those that take extra patterns (null: the plain form).
struct RelocRow {
  // Output section name without its ".rela." prefix, which the loops add.
  const char *name;
  // With a letter, the split form also takes NAME.* and the link-once sections: "t" adds
  // .rela.text.* and .rela.vok.linkonce.t.* to .rela.text.
  const char *linkonce;
};
constexpr RelocRow kRelocRows[] = {
    {"init", nullptr},  {"text", "t"},     {"fini", nullptr},    {"rodata", "r"},
    {"data.rel.ro", "d.rel.ro"}, {"data", "d"}, {"tdata", "td"}, {"tbss", "tb"},
    {"ctors", nullptr}, {"dtors", nullptr}, {"got", nullptr},    {"got1", nullptr},
    {"got2", nullptr},  {"sdata", "s"},    {"sbss", "sb"},       {"sdata2", "s2"},
    {"sbss2", "sb2"},   {"bss", "b"},
};

constexpr const char *kStabSections[] = {".stab",         ".stabstr",       ".stab.excl",
                                         ".stab.exclstr", ".stab.index",    ".stab.indexstr",
                                         ".comment"};
constexpr const char *kDebugHead[] = {".debug",         ".line",          ".debug_srcinfo",
                                      ".debug_sfnames", ".debug_aranges", ".debug_pubnames"};
constexpr const char *kDebugTail[] = {
    ".debug_frame",     ".debug_str",      ".debug_loc",       ".debug_macinfo",
    ".debug_weaknames", ".debug_funcnames", ".debug_typenames", ".debug_varnames",
    ".debug_pubtypes",  ".debug_ranges",   ".debug_macro",     ".debug_addr"};
constexpr const char *kDynamicNames[] = {".hash",         ".vok.hash",      ".dynsym",
                                         ".dynstr",       ".vok.version",   ".vok.version_d",
                                         ".vok.version_r"};

// Builds one script by appending statements to out_ in script order. The order matters: the linker
// gives an input section to the first pattern that matches it, and the location counter moves
// forward from statement to statement. The head is shared, then the relocatable flag picks one of
// two bodies. The zero_ flag is the mode that section() reads to decide on an explicit address of
// 0.
class ScriptWriter {
 public:
  ScriptWriter(Kind kind, Flavour flavour, bool little)
      : kind_(kind), t_(traits_of(kind)), embedded_(flavour == Flavour::embedded),
        target_(little ? "elf32-powerpcle" : "elf32-powerpc"), little_(little) {}

  // Good for one call per object, because the result is moved out of out_. The brace added here
  // closes the SECTIONS block that head() opens.
  std::string write() {
    head();
    if (t_.relocatable)
      relocatable_body();
    else
      final_body();
    out_ += "}\n";
    return std::move(out_);
  }

 private:
  void line(const std::string &text) { out_ += "  " + text + "\n"; }
  // NAME [0] : { PATTERNS }
  void section(const std::string &name, const std::string &body, const char *constraint = "") {
    // With zero_ set, plain(".stab") yields ".stab 0 : { *(.stab) }". With it clear and a
    // constraint given, the form is ".got : SPECIAL { *(.got) }".
    std::string text = name + (zero_ ? " 0" : "") + " :";
    if (*constraint) text += std::string(" ") + constraint;
    line(text + " { " + body + " }");
  }
  void plain(const std::string &name) { section(name, "*(" + name + ")"); }

  void head() {
    out_ += std::string(kTitles[static_cast<unsigned>(kind_)]) + "\n";
    // The three arguments are the default, big-endian and little-endian formats. Naming one target
    // for all of them keeps -EB and -EL from changing the output format.
    out_ += "OUTPUT_FORMAT(\"" + target_ + "\", \"" + target_ + "\",\n";
    out_ += "\t      \"" + target_ + "\")\n";
    out_ += "OUTPUT_ARCH(powerpc:common)\n";
    if (!t_.relocatable) {
      out_ += "ENTRY(_start)\n";
      const std::string lib32 = little_ ? "lib32le" : "lib32";
      const std::string triple = little_ ? "powerpcle-eabivle" : "powerpc-eabivle";
      const std::string prefix = "/usr/local/" + triple;
      // Directories are searched in this order: the lib32 variants come before the plain lib ones.
      // The "=" put before each path stands for the sysroot prefix.
      const std::string dirs[] = {prefix + "/" + lib32, "/usr/local/" + lib32, "/" + lib32,
                                  "/usr/" + lib32,      prefix + "/lib",       "/usr/local/lib",
                                  "/lib",               "/usr/lib"};
      std::string search;
      for (const std::string &dir : dirs) search += "SEARCH_DIR(\"=" + dir + "\"); ";
      // Drops the blank after the last entry; the list is never empty, so pop_back() has something
      // to remove.
      search.pop_back();
      out_ += search + "\n";
      // PROVIDE defines a symbol only if it is referenced and no input defines it, so a program
      // can supply its own stack symbol.
      if (embedded_) out_ += "PROVIDE (__stack = 0); PROVIDE (___stack = 0);\n";
    } else {
      out_ += "/* For some targets, a relocatable link sets the output sections' addresses\n"
              "   to zero so that they hold offsets only. */\n";
    }
    out_ += "SECTIONS\n{\n";
  }

  void reloc_sections_split() {
    for (const RelocRow &row : kRelocRows) {
      const std::string name = std::string(".rela.") + row.name;
      if (row.linkonce)
        section(name, "*(" + name + " " + name + ".* .rela.vok.linkonce." + row.linkonce + ".*)");
      else
        plain(name);
    }
  }
  // The start and end symbols bracket the entries so that code in the output can walk them. They
  // are hidden, hence not exported, and shared libraries do without them. The split form puts this
  // body in its own section, the combined form at the end of .rela.dyn.
  std::string iplt_body() const {
    if (t_.shared) return "*(.rela.iplt)";
    return "PROVIDE_HIDDEN (__rela_iplt_start = .); *(.rela.iplt) "
           "PROVIDE_HIDDEN (__rela_iplt_end = .);";
  }
  // Gathers the patterns into a single .rela.dyn output section, which lets the linker sort
  // dynamic relocations together. It is written with line() because section() puts everything on
  // one line.
  void reloc_sections_combined() {
    line(".rela.dyn :");
    line("  {");
    for (const RelocRow &row : kRelocRows) {
      // Compared through std::string, since == on two char pointers would compare addresses
      // instead of text.
      if (std::string(row.name) == "data.rel.ro") continue;
      const std::string name = std::string(".rela.") + row.name;
      if (row.linkonce)
        line("    *(" + name + " " + name + ".* .rela.vok.linkonce." + row.linkonce + ".*)");
      else
        line("    *(" + name + ")");
    }
    line("    " + iplt_body());
    line("  }");
  }
  // An array section with its start and end symbols (not in shared libraries).
  void array_section(const std::string &name, const std::string &keep) {
    // Drops the leading dot: ".init_array" becomes "__init_array", giving __init_array_start and
    // __init_array_end.
    const std::string stem = "__" + name.substr(1);
    std::string body = keep;
    if (!t_.shared)
      body = "PROVIDE_HIDDEN (" + stem + "_start = .); " + keep + " PROVIDE_HIDDEN (" + stem +
             "_end = .);";
    section(name, body);
  }
  void ctor_array(const char *array, const char *list) {
    const std::string a = array, l = list;
    // Entries with a priority suffix come first, sorted, then the unsuffixed ones. The .ctors or
    // .dtors input of the crtbegin and crtend files is left out because it holds the end markers
    // of the old-style list, not functions to call. EXCLUDE_FILE applies just to the pattern that
    // follows it. KEEP protects the entries from section garbage collection, as nothing refers to
    // them by name.
    array_section("." + a + "_array",
                  "KEEP (*(SORT_BY_INIT_PRIORITY(." + a + "_array.*) SORT_BY_INIT_PRIORITY(." + l +
                      ".*))) KEEP (*(." + a +
                      "_array EXCLUDE_FILE (*crtbegin.o *crtbegin?.o *crtend.o *crtend?.o ) ." + l +
                      "))");
  }
  void ctor_list(const char *list) {
    const std::string l = list;
    // The crtbegin part has to open the list and the crtend part has to close it. The third
    // pattern skips crtend, so its section is left for the final one. In final_body() the array
    // sections come earlier and have already claimed the ordinary entries.
    section("." + l, "KEEP (*crtbegin.o(." + l + ")) KEEP (*crtbegin?.o(." + l +
                         ")) KEEP (*(EXCLUDE_FILE (*crtend.o *crtend?.o ) ." + l +
                         ")) KEEP (*(SORT(." + l + ".*))) KEEP (*(." + l + "))");
  }
  // Called twice, once with ONLY_IF_RO and once with ONLY_IF_RW. The linker creates the output
  // section only where its inputs satisfy the constraint, so unwind data lands in the read-only
  // part or the writable part according to the input flags.
  void unwind_sections(const char *constraint) {
    const bool ro = std::string(constraint) == "ONLY_IF_RO";
    // A relocatable link takes only the exact name and leaves suffixed .eh_frame.* sections
    // unmerged.
    const std::string eh = t_.relocatable ? "KEEP (*(.eh_frame))" : "KEEP (*(.eh_frame)) *(.eh_frame.*)";
    section(".eh_frame", eh, constraint);
    if (ro) {
      section(".yav_except_table", "*(.yav_except_table .yav_except_table.*)", constraint);
      section(".vok_extab", "*(.vok_extab*)", constraint);
    } else {
      section(".vok_extab", "*(.vok_extab)", constraint);
      section(".yav_except_table", "*(.yav_except_table .yav_except_table.*)", constraint);
    }
    section(".exception_ranges", "*(.exception_ranges .exception_ranges*)", constraint);
  }
  // The debugging sections, at address 0 in every kind.
  void debug_sections() {
    // Debug sections take no memory at run time, so they get address 0 whatever mode the caller is
    // in. The old mode is restored afterwards.
    const bool saved = zero_;
    zero_ = true;
    for (const char *name : kStabSections) section(name, std::string("*(") + name + ")");
    for (const char *name : kDebugHead) section(name, std::string("*(") + name + ")");
    section(".debug_info", t_.relocatable ? "*(.debug_info)" : "*(.debug_info .vok.linkonce.wi.*)");
    plain(".debug_abbrev");
    section(".debug_line", "*(.debug_line .debug_line.* .debug_line_end )");
    for (const char *name : kDebugTail) section(name, std::string("*(") + name + ")");
    section(".vok.attributes", "KEEP (*(.vok.attributes))");
    zero_ = saved;
  }

  void final_body() {
    // Default base for fixed-position executables only. PIE and shared output start from 0 because
    // the loader chooses their address. SEGMENT_START lets the command line override any of these
    // values.
    const std::string start = !embedded_ ? "0x10000000" : "0x01800000";
    if (t_.executable)
      line("PROVIDE (__executable_start = SEGMENT_START(\"text-segment\", " + start +
           ")); . = SEGMENT_START(\"text-segment\", " + start + ") + SIZEOF_HEADERS;");
    else if (t_.pie)
      line("PROVIDE (__executable_start = SEGMENT_START(\"text-segment\", 0)); . = "
           "SEGMENT_START(\"text-segment\", 0) + SIZEOF_HEADERS;");
    else
      line(". = SEGMENT_START(\"text-segment\", 0) + SIZEOF_HEADERS;");
    if (!t_.shared) plain(".interp");
    plain(".note.vok.build-id");
    for (const char *name : kDynamicNames) plain(name);
    if (t_.comb) {
      reloc_sections_combined();
    } else {
      reloc_sections_split();
      section(".rela.iplt", iplt_body());
    }
    // Kept out of .rela.dyn even in the combined form: the dynamic loader finds the PLT
    // relocations through their own table, which has to be contiguous.
    plain(".rela.plt");
    section(".init", "KEEP (*(SORT_NONE(.init)))");
    // Specific patterns must precede ".text.*", which would otherwise take everything. For
    // example, .text.hot.f is placed by the .text.hot.* group and is no longer available to the
    // general one.
    section(".text",
            "*(.text.unlikely .text.*_unlikely .text.unlikely.*) *(.text.exit .text.exit.*) "
            "*(.text.startup .text.startup.*) *(.text.hot .text.hot.*) "
            "*(.text .stub .text.* .vok.linkonce.t.*) *(.vok.warning) *(.glink)");
    section(".fini", "KEEP (*(SORT_NONE(.fini)))");
    line("PROVIDE (__etext = .);");
    line("PROVIDE (_etext = .);");
    line("PROVIDE (etext = .);");
    section(".rodata", "*(.rodata .rodata.* .vok.linkonce.r.*)");
    plain(".rodata1");
    // Shared libraries get no separate small read-only sections; the same inputs are folded into
    // .sdata and .sbss further down.
    if (!t_.shared) {
      section(".sdata2", "*(.sdata2 .sdata2.* .vok.linkonce.s2.*)");
      section(".sbss2", "*(.sbss2 .sbss2.* .vok.linkonce.sb2.*)");
    }
    section(".eh_frame_hdr", "*(.eh_frame_hdr) *(.eh_frame_entry .eh_frame_entry.*)");
    unwind_sections("ONLY_IF_RO");
    // Opens the data segment. DATA_SEGMENT_ALIGN, DATA_SEGMENT_RELRO_END and DATA_SEGMENT_END work
    // as a set, so the same mixed flag controls all three. The mixed kind leaves the location
    // counter where it is, letting data follow text directly.
    line(t_.mixed ? ". = .;"
                  : ". = DATA_SEGMENT_ALIGN (CONSTANT (MAXPAGESIZE), CONSTANT (COMMONPAGESIZE));");
    unwind_sections("ONLY_IF_RW");
    section(".tdata", "*(.tdata .tdata.* .vok.linkonce.td.*)");
    section(".tbss", "*(.tbss .tbss.* .vok.linkonce.tb.*) *(.tcommon)");
    array_section(".preinit_array", "KEEP (*(.preinit_array))");
    ctor_array("init", "ctors");
    ctor_array("fini", "dtors");
    ctor_list("ctors");
    ctor_list("dtors");
    section(".jcr", "KEEP (*(.jcr))");
    section(".data.rel.ro",
            "*(.data.rel.ro.local* .vok.linkonce.d.rel.ro.local.*) "
            "*(.data.rel.ro .data.rel.ro.* .vok.linkonce.d.rel.ro.*)");
    // The embedded flavour keeps .fixup as output; the hosted one discards it at the end of the
    // script.
    if (embedded_) plain(".fixup");
    plain(".got1");
    plain(".got2");
    plain(".dynamic");
    // Both .got and .plt are stated at more than one place, marked SPECIAL. This .got lies before
    // the relro boundary and the second one after .data.
    section(".got", "*(.got)", "SPECIAL");
    // With immediate binding, PLT slots are filled at start-up and can then become read-only, so
    // .plt goes before the relro boundary. Without it, lazy binding still writes to them later,
    // and .plt goes after the boundary.
    if (t_.now) section(".plt", "*(.plt)", "SPECIAL");
    // What lies between DATA_SEGMENT_ALIGN and this point can be write-protected after relocation.
    // Moving a section across this line changes whether the program may write to it.
    if (!t_.mixed) line(". = DATA_SEGMENT_RELRO_END (0, .);");
    if (!t_.now) section(".plt", "*(.plt)", "SPECIAL");
    section(".data", "*(.data .data.* .vok.linkonce.d.*) SORT(CONSTRUCTORS)");
    plain(".data1");
    section(".got", "*(.got)", "SPECIAL");
    section(".sdata", std::string(t_.shared ? "*(.sdata2 .sdata2.* .vok.linkonce.s2.*) " : "") +
                          "*(.sdata .sdata.* .vok.linkonce.s.*)");
    line("_edata = .; PROVIDE (edata = .);");
    line(". = .;");
    line("__bss_start = .;");
    if (t_.shared)
      section(".sbss", "*(.sbss2 .sbss2.* .vok.linkonce.sb2.*) *(.dynsbss) "
                       "*(.sbss .sbss.* .vok.linkonce.sb.*) *(.scommon)");
    else
      section(".sbss", "PROVIDE (__sbss_start = .); PROVIDE (___sbss_start = .); *(.dynsbss) "
                       "*(.sbss .sbss.* .vok.linkonce.sb.*) *(.scommon) "
                       "PROVIDE (__sbss_end = .); PROVIDE (___sbss_end = .);");
    section(".plt", "*(.plt)", "SPECIAL");
    plain(".iplt");
    // Pads the end to 32 / 8 = 4 bytes. Inside a section "." is an offset, so it is 0 when .bss is
    // empty; aligning to 1 then adds nothing and does not force an empty section into the output.
    section(".bss", "*(.dynbss) *(.bss .bss.* .vok.linkonce.b.*) *(COMMON) "
                    ". = ALIGN(. != 0 ? 32 / 8 : 1);");
    line(". = ALIGN(32 / 8);");
    // Leaves the address unchanged unless the command line sets an ldata-segment start.
    line(". = SEGMENT_START(\"ldata-segment\", .);");
    line(". = ALIGN(32 / 8);");
    if (embedded_) line("__end = .;");
    line("_end = .; PROVIDE (end = .);");
    if (!t_.mixed) line(". = DATA_SEGMENT_END (.);");
    debug_sections();
    line("/DISCARD/ : { *(.note.VOK-stack) *(.vok_debuglink) *(.vok.lto_*) }");
    if (!embedded_) line("/DISCARD/ : { *(.fixup) }");
  }

  void relocatable_body() {
    // Toggled several times below: .note.vok.build-id and .eh_frame_hdr are written without an
    // address, the others with 0. A section added here takes the mode in force at its position.
    zero_ = true;
    plain(".interp");
    zero_ = false;
    plain(".note.vok.build-id");
    zero_ = true;
    for (const char *name : kDynamicNames) plain(name);
    // Exact names only, without the .* and link-once patterns. Input sections such as .rela.text.f
    // thus stay separate for the final link to place.
    for (const RelocRow &row : kRelocRows) plain(std::string(".rela.") + row.name);
    plain(".rela.iplt");
    plain(".rela.plt");
    section(".init", "KEEP (*(SORT_NONE(.init)))");
    section(".text", "*(.text .stub) *(.vok.warning)");
    section(".fini", "KEEP (*(SORT_NONE(.fini)))");
    for (const char *name : {".rodata", ".rodata1", ".sdata2", ".sbss2"}) plain(name);
    zero_ = false;
    plain(".eh_frame_hdr");
    zero_ = true;
    unwind_sections("ONLY_IF_RO");
    unwind_sections("ONLY_IF_RW");
    plain(".tdata");
    plain(".tbss");
    section(".preinit_array", "KEEP (*(.preinit_array))");
    section(".jcr", "KEEP (*(.jcr))");
    if (embedded_) plain(".fixup");
    plain(".got1");
    plain(".got2");
    plain(".dynamic");
    section(".got", "*(.got)", "SPECIAL");
    section(".plt", "*(.plt)", "SPECIAL");
    // Collecting constructors is the one difference in statements between xu and xr.
    section(".data", t_.constructors ? "*(.data) SORT(CONSTRUCTORS)" : "*(.data)");
    plain(".data1");
    section(".got", "*(.got)", "SPECIAL");
    plain(".sdata");
    section(".sbss", "*(.dynsbss) *(.sbss) *(.scommon)");
    section(".plt", "*(.plt)", "SPECIAL");
    plain(".iplt");
    section(".bss", "*(.bss) *(COMMON)");
    debug_sections();
  }

  Kind kind_;
  KindTraits t_;
  bool embedded_;
  std::string target_;
  bool little_;
  // In a final link this is true only while debug_sections() runs.
  bool zero_ = false;
  std::string out_;
};

}  // namespace

const char *ppc_script_suffix(ppc_script_kind kind) {
  return kSuffixes[static_cast<unsigned>(kind)];
}

ppc_script_kind ppc_choose_script_kind(const zem_link_params &params,
                                       const qv_settings_record &settings) {
  constexpr uint32_t kDfBindNow = 0x8;
  // The tests are ordered by precedence. Relocatable output wins over everything, then writable
  // text, then the lack of demand paging. A PIE link without read-only text therefore gets xbn,
  // not a PIE kind.
  if (params.output_kind == ZEM_OUTPUT_RELOCATABLE)
    return settings.build_constructors ? Kind::xu : Kind::xr;
  if (!settings.text_read_only) return Kind::xbn;
  if (!settings.demand_paged) return Kind::xn;
  // Index 0 without combreloc, 1 with relro and now, 2 with combreloc only.
  int variant = !params.combreloc ? 0 : (params.relro && (params.dt_flags & kDfBindNow)) ? 1 : 2;
  // Each of the three tables must keep the variant order: plain, now, combined.
  static constexpr Kind kPie[] = {Kind::xd, Kind::xdw, Kind::xdc};
  static constexpr Kind kShared[] = {Kind::xs, Kind::xsw, Kind::xsc};
  static constexpr Kind kExec[] = {Kind::x, Kind::xw, Kind::xc};
  if (params.output_kind == ZEM_OUTPUT_PIE) return kPie[variant];
  if (params.output_kind == ZEM_OUTPUT_SHARED) return kShared[variant];
  return kExec[variant];
}

const char *ppc_script_text(ppc_script_kind kind, ppc_script_flavour flavour, bool little_endian) {
  static std::array<std::string, 4 * kPpcScriptKindCount> texts;
  // Maps each combination to its own slot among 4 * 13 = 52. Embedded, big-endian xu is 0; hosted,
  // little-endian xc is (1 * 2 + 1) * 13 + 12 = 51.
  unsigned index = (static_cast<unsigned>(flavour) * 2 + (little_endian ? 1 : 0)) *
                       kPpcScriptKindCount +
                   static_cast<unsigned>(kind);
  std::string &text = texts[index];
  // An empty string means not built yet, which works because every script has at least a title.
  // Returned pointers stay valid since the array never resizes and a filled slot is not rewritten.
  if (text.empty()) text = ScriptWriter(kind, flavour, little_endian).write();
  return text.c_str();
}
