// The members of COMDAT groups that a worker recognising an input ahead of
// the link knows the link will discard (zem/core/copies_ahead.h): no
// section is made for them. Their headers name one discarded section of the
// input, which stands for them all where its symbols lead to them. Each
// member that would have been a section keeps its place in the numbering,
// so that it can still be made, where it would have been, when a walk must
// see it.
#pragma once

#include <cstdint>
#include <vector>

struct zem_file;
struct zem_section_record;

// Before the input's sections are made: leaves unmade the members of each
// group known to be discarded when nothing but their discarding comes of
// them. Does nothing outside a worker's recognition for a link that asked.
void zem_elf_leave_known_copies(zem_file *handle);

// While the sections are made: whether header `index` belongs to a copy
// left unmade. Nothing is made of it; the section it is, or the one its
// relocations apply to, takes its place in the numbering.
bool zem_elf_pass_known_copy(zem_file *handle, uint32_t index);

// The members left unmade that would have been sections.
uint32_t zem_elf_known_copy_count(const zem_file *handle);

// The name of the member left unmade at header `index`, as an offset in the
// section name table, read from the file: its header is not kept. False
// for any other header.
bool zem_elf_known_copy_name(zem_file *handle, uint32_t index, uint32_t *name);

// Makes them, in the order of their places in the numbering: each is
// discarded, off the input's section list and numbered by its place. The
// input's symbols and headers lead to them from then on.
bool zem_elf_make_known_copies(zem_file *handle, std::vector<zem_section_record *> *made);
