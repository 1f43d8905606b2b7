// The built-in linker scripts of the PowerPC ELF emulations: thirteen kinds
// of output layout, two flavours (embedded and hosted), two byte orders, and
// the rule that picks one kind from the link parameters and configuration.
#pragma once

#include <cstdint>

struct zem_link_params;
struct qv_settings_record;

// The thirteen kinds, named after the suffixes of the script files.
enum class ppc_script_kind : uint8_t { xu, xr, xbn, xn, xd, xdw, xdc, xs, xsw, xsc, x, xw, xc };
inline constexpr unsigned kPpcScriptKindCount = 13;

// The file-name suffix of a kind (".x", ".xbn", ...).
const char *ppc_script_suffix(ppc_script_kind kind);

enum class ppc_script_flavour : uint8_t { embedded, hosted };

// The kind that a link with these settings uses.
ppc_script_kind ppc_choose_script_kind(const zem_link_params &params,
                                       const qv_settings_record &settings);

// The text of one script. Built once and kept for the run.
const char *ppc_script_text(ppc_script_kind kind, ppc_script_flavour flavour, bool little_endian);
