#!/bin/sh
# The bundled example: shows what the linker says about itself.
set -u
qv=${1:-build/qv}
"$qv" --version
"$qv"
echo "exit status: $?"
