#!/usr/bin/env bash
# The README's demo: builds Varnox, starts the bundled host simulator on a pty, wires COM1 to
# it and runs a harvest in ./demo, shown live in this terminal (headless when there is none),
# then lists the four files it wrote. Exits with varnox's status.
# Usage: tools/demo.sh [BAUD]    (default 9600: slow enough to watch the captures)
set -euo pipefail
cd "$(dirname "$0")/.."
baud="${1:-9600}"

./tools/deps.sh
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build >/dev/null
cmake --build build -j"$jobs"

mkdir -p demo
rm -f demo/DEMO.SCT demo/DEMO.PRT demo/DEMO.FTR demo/DEMO.INF demo/hostsim.log
printf '\001\000\004\000' > demo/varnox2.cfg      # COM1 on IRQ 4

build/hostsim --baud "$baud" --once --log demo/hostsim.log > demo/hostsim.out 2>&1 &
sim=$!
stop_sim() {
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
}
trap stop_sim EXIT

pty=""
for _ in $(seq 100); do
  pty=$(sed -n 's/^pty: //p' demo/hostsim.out)
  [ -n "$pty" ] && break
  kill -0 "$sim" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$pty" ]; then
  echo "demo: the host simulator did not start:" >&2
  cat demo/hostsim.out >&2
  exit 1
fi

echo "demo: host simulator on $pty at $baud baud; running 'varnox DEMO' in ./demo"
status=0
(cd demo && VARNOX_COM1="$pty,irq=4" ../build/varnox DEMO) || status=$?

# The files are DOS text (CR LF, code page 437); shown here as this terminal's text.
show() {
  if command -v iconv >/dev/null 2>&1; then
    tr -d '\r' | iconv -c -f CP437 -t UTF-8
  else
    tr -d '\r' | cat -v
  fi
}
echo
echo "demo: varnox exited with status $status. The files it wrote:"
ls -l demo/DEMO.* 2>/dev/null || echo "  (none)"
for f in demo/DEMO.SCT demo/DEMO.PRT demo/DEMO.FTR demo/DEMO.INF; do
  [ -f "$f" ] || continue
  echo
  echo "---- $f, first lines:"
  head -n 8 "$f" | show
done
exit "$status"
