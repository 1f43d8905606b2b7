// The texts the linker prints about itself: the version line, the --help
// listing built from the option table, and the ELF option help block.
#pragma once

// Prints "VOK qv (VOK Orvakit) 1.0"; with bit 0 of the mode also the list of
// supported emulations.
void qv_print_version(int mode);
// Prints the --help listing and ends the program with status 0.
[[noreturn]] void qv_print_help();
