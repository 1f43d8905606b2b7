// The list of emulations that this program knows.
#pragma once

// Makes the six PowerPC ELF emulations the switchboard's list.
void emul_install_list();
