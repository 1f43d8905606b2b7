// The list of emulations: the six PowerPC ELF emulations, the first being
// the default.
#include "qv/eelf32ppc.h"
#include "qv/qvemul.h"

const qv_emulation *const emul_list[] = {
    &ppc_emul_records[0], &ppc_emul_records[1], &ppc_emul_records[2], &ppc_emul_records[3],
    &ppc_emul_records[4], &ppc_emul_records[5], nullptr};
