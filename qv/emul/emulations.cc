// The list of emulations: the six PowerPC ELF emulations, the first being
// the default.
#include "qv/emul/emulations.h"

#include "qv/emul/eelf32ppc.h"
#include "qv/link/qvemul.h"

namespace {

const qv_emulation *const kEmulations[] = {
    &ppc_emul_records[0], &ppc_emul_records[1], &ppc_emul_records[2], &ppc_emul_records[3],
    &ppc_emul_records[4], &ppc_emul_records[5], nullptr};

}  // namespace

void emul_install_list() { emul_list = kEmulations; }
