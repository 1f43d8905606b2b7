// COFF link services that the XCOFF linker does not use but a COFF-family
// linker can.
#pragma once

#include <cstdint>

struct zem_file;
struct zem_link_params;
struct zem_section_record;
struct zem_symbol_record;

// A link-once section whose copy was seen already: true when this one is
// discarded. The key of ".vok.linkonce.t.foo" is "foo"; copies meet when
// their whole names are equal.
bool coff_check_already_linked(zem_file *, zem_section_record *, zem_link_params *);
// Excludes the sections of COFF-family inputs that nothing kept reaches
// through relocations; the symbols they defined become undefined.
bool coff_collect_garbage_sections(zem_file *, zem_link_params *);
// Sets a symbol's storage class, making its native entry when it has none.
bool coff_set_storage_class(zem_file *, zem_symbol_record *, uint8_t storage_class);
// File header, auxiliary header (not for relocatable links) and section headers.
int coff_generic_headers_size(zem_file *, zem_link_params *);
// Names beginning ".L".
bool coff_is_local_label(zem_file *, const char *name);
