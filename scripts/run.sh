#!/usr/bin/env bash
# The main job: install what is needed, build everything, start the system.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo
echo "Built: the shared definitions, their tests and the ring benchmark (build/release)."
echo "The machine (pelgar-machine) that runs the drivers and the virtual device is not built yet;"
echo "it comes with the kernel stand-in, and this command will start it from then on."
