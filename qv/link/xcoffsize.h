// The XCOFF sizing step of links whose output is XCOFF.
#pragma once

// Runs the XCOFF sizing step with neutral arguments (the link's entry
// symbol, no import path, default file alignment, no stack or data
// maximum, collection as --gc-sections says, the output kind's module
// type, read-only text, no automatic export unless --export-dynamic asks,
// no run-time linking). Does
// nothing when the output is not XCOFF; a failure stops the link.
void xcoff_size_output();
