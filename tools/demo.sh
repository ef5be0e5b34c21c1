#!/usr/bin/env bash
# The README's demo: builds Varnox and the host simulator (nothing else), starts the simulator
# on a pty, wires COM1 to it and runs a harvest in ./demo, shown live in this terminal
# (headless when there is none), then says what each file it wrote is. Exits with varnox's
# status.
# Usage: tools/demo.sh [BAUD]    (default 9600: slow enough to watch the captures)
set -euo pipefail
cd "$(dirname "$0")/.."
baud="${1:-9600}"

./tools/deps.sh demo
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
if [ -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DVARNOX_TOOLS=ON >/dev/null          # keep what the build already has
else
  cmake -S . -B build -DVARNOX_TESTS=OFF -DVARNOX_TOOLS=ON >/dev/null
fi
cmake --build build -j"$jobs" --target varnox hostsim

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

# Everything the demo says fits an 80-column terminal.
cat <<TEXT
demo: build/hostsim plays a text host on $pty at $baud baud.
      varnox takes it over as COM1, asks for its sector report, port report
      and fighter list, then records ten more commands. The host adds noise on
      purpose, as real ones do: colour escapes, stray letters and symbols,
      bytes above 0x7F, "[Pause]" prompts. The three reports keep only their
      own characters; DEMO.INF keeps what the host sent, so a stray '>' or '─'
      in a word is noise.
TEXT
[ -t 1 ] && sleep 4       # time to read it before the screen is taken over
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
# At most 45 characters each, so that the lines that show them fit 80 columns.
describe() {
  case "$1" in
    *.SCT) echo "sector report: digits and white space only" ;;
    *.PRT) echo "port report: digits, white space, % and -" ;;
    *.FTR) echo "fighter list: letters, digits, /=:[], spaces" ;;
    *.INF) echo "ten commands' output, the host's noise kept" ;;
    *varnox2.cfg) echo "the port settings: COM1 on IRQ 4" ;;
    *hostsim.log) echo "what varnox sent: commands and pause answers" ;;
  esac
}
echo
echo "demo: varnox exited with status $status. The files in ./demo:"
for f in demo/DEMO.SCT demo/DEMO.PRT demo/DEMO.FTR demo/DEMO.INF demo/varnox2.cfg demo/hostsim.log; do
  [ -f "$f" ] || continue
  printf '  %-17s %7d bytes  %s\n' "$f" "$(stat -c %s "$f")" "$(describe "$f")"
done
for f in demo/DEMO.SCT demo/DEMO.PRT demo/DEMO.FTR demo/DEMO.INF; do
  [ -f "$f" ] || continue
  echo
  echo "---- $f ($(describe "$f")), first lines:"
  head -n 8 "$f" | show
done
exit "$status"
