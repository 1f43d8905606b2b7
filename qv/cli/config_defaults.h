// The start-up defaults of the configuration records, and their dump.
#pragma once

#include <string>

// Puts every record and setting of the configuration back to its start-up
// default (the link parameters' callbacks point at the linker's record).
void qv_set_config_defaults();

// A "field=value" line for every field of the three records and of the
// process-wide settings, for tests and debugging; not part of the user
// interface.
std::string qv_dump_config();
