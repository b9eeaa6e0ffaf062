#!/usr/bin/env bash
# The main job: install what is needed, build everything, and show the system
# working.
#
#   bash scripts/run.sh            on a terminal: runs until Ctrl-C;
#                                  without one (CI, scripts): for 10 s
#   bash scripts/run.sh SECONDS    for SECONDS (Ctrl-C still ends it sooner)
#
# Any further arguments go to pelgar-machine (see pelgar-machine --help).
#
# It starts pelgar-machine with the virtual device and the streaming driver
# (a fresh registry under build/release/run/state), puts a 440 Hz sine at
# -12 dBFS on analog input 0 and a 1 kHz sine at -24 dBFS on input 1, sets a
# FlexROUTE feed and a fold flag, then shows `pelgar-ctl status --watch`: the
# settings and the moving input level meters, read from the status block the
# driver maps into pelgar-ctl. Then it stops the machine with SIGINT and shows
# the machine's log (build/release/run/machine.log) with its stop report: the
# pool each driver left behind. The exit status is 0 only when every step
# worked and the machine stopped cleanly.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh || exit 1
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release || exit 1

bin=build/release
machine=$bin/Platform/Host/pelgar-machine
ctl=$bin/Tools/pelgar-ctl
rundir=$bin/run
log=$rundir/machine.log

watch_for=()
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
  watch_for=("$1")
  shift
elif [ ! -t 1 ]; then
  watch_for=(10)
fi

# The machine socket clients look for by default. A live machine already
# there is left alone (this run takes a socket of its own); a stale socket
# of one that ended is replaced by the new machine.
if [ -n "${PELGAR_MACHINE:-}" ]; then
  socket=$PELGAR_MACHINE
elif [ -n "${XDG_RUNTIME_DIR:-}" ]; then
  socket=$XDG_RUNTIME_DIR/pelgar/machine.sock
else
  socket=/tmp/pelgar-$(id -u)/machine.sock
fi
if "$ctl" --socket "$socket" devices >/dev/null 2>&1; then
  private=$(mktemp -d /tmp/pelgar-run.XXXXXX) || exit 1
  echo "a machine already runs on $socket; this run uses $private/machine.sock"
  socket=$private/machine.sock
fi
mkdir -p "$(dirname "$socket")" && chmod 700 "$(dirname "$socket")" 2>/dev/null

rm -rf "$rundir"
mkdir -p "$rundir"
failed=0
machine_pid=""

stop_machine() {
  [ -n "$machine_pid" ] || return 0
  kill -INT "$machine_pid" 2>/dev/null
  wait "$machine_pid"
  machine_status=$?
  machine_pid=""
}
trap 'stop_machine' EXIT
# Ctrl-C ends the watch (pelgar-ctl stops on it); the script goes on to stop
# the machine. The machine runs in a session of its own, so the terminal's
# Ctrl-C reaches it only through the script.
trap 'interrupted=1' INT
interrupted=0

echo
echo "starting pelgar-machine (its log: $log)"
setsid "$machine" --socket "$socket" --state "$rundir/state" "$@" >"$log" 2>&1 </dev/null &
machine_pid=$!
for _ in $(seq 1 300); do
  grep -q '^pelgar-machine: running' "$log" 2>/dev/null && break
  kill -0 "$machine_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^pelgar-machine: running' "$log" 2>/dev/null; then
  echo "pelgar-machine did not start:"
  cat "$log"
  kill -INT "$machine_pid" 2>/dev/null
  wait "$machine_pid"
  machine_pid=""
  trap - EXIT
  [ -n "${private:-}" ] && rm -rf "$private"
  exit 1
fi

ctl() {
  echo "\$ pelgar-ctl $*"
  "$ctl" --socket "$socket" "$@"
  local status=$?
  if [ $status -ne 0 ]; then
    echo "pelgar-ctl $1 failed (exit $status)"
    failed=1
  fi
  return $status
}

ctl devices
ctl source 0 0 sine 440 -12
ctl source 0 1 sine 1000 -24
ctl route input 1 feed asio 1  # hardware input 1 (left) also feeds ASIO capture bus 1
ctl fold 3/4 on                # playback channels 3 and 4 also to the hardware output
echo
[ $interrupted -eq 0 ] && ctl status --watch "${watch_for[@]}"
echo

echo "stopping pelgar-machine (SIGINT)"
stop_machine
trap - EXIT
echo
echo "---- machine log ($log) ----"
cat "$log"
echo "----"
if [ "$machine_status" -ne 0 ]; then
  echo "pelgar-machine exited with $machine_status (3: pool left behind)"
  failed=1
fi
[ -n "${private:-}" ] && rm -rf "$private"
[ $failed -eq 0 ] && echo "run: done" || echo "run: something failed (see above)"
exit $failed
