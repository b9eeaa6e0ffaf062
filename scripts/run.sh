#!/usr/bin/env bash
# The main job: install what is needed, build everything, start the machine.
#
#   bash scripts/run.sh            runs pelgar-machine until Ctrl-C (on a terminal);
#                                  without a terminal (CI, scripts) it stops after 10 s
#   bash scripts/run.sh SECONDS    stops after SECONDS (Ctrl-C still stops it sooner)
#
# Any further arguments go to pelgar-machine (see pelgar-machine --help).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo

machine=build/release/Platform/Host/pelgar-machine
run_for=()
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
  run_for=(--run-for "$1")
  shift
elif [ ! -t 0 ]; then
  run_for=(--run-for 10)
fi

echo
exec "$machine" "${run_for[@]}" "$@"
