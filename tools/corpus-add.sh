#!/bin/sh
# Turns a line transcript and the files its run made into a replay case of tests/data/replay/,
# which tests/replay_e2e_test.cpp replays against varnox over a pty, TCP and telnet and whose
# files it checks byte for byte.
#
#   tools/corpus-add.sh NAME TRANSCRIPT RUN_DIR STATUS [CHAT_SCRIPT]
#
# NAME         the case's directory under tests/data/replay/ (letters, digits, '-')
# TRANSCRIPT   a VARNOX_LOG file; its last run is taken (it must be of format 2 or later, which
#              keeps what was sent during the log-in as a count only)
# RUN_DIR      where that run made BASE.SCT, BASE.PRT, BASE.FTR and BASE.INF (any that exist;
#              any base name: they are stored as DATA.*)
# STATUS       the run's exit status (0 complete, 3 the line was lost, ...)
# CHAT_SCRIPT  the log-in command's chat(8) script, if the run logged in with one; give it
#              with the password replaced by as many other characters: only lengths are replayed
set -eu
[ $# -ge 4 ] && [ $# -le 5 ] || { sed -n '2,15s/^# \{0,1\}//p' "$0" >&2; exit 2; }
name=$1 transcript=$2 run=$3 status=$4 chat=${5:-}
case $name in *[!A-Za-z0-9-]* | '') echo "corpus-add: '$name' is not a case name" >&2; exit 2 ;; esac
case $status in *[!0-9]* | '') echo "corpus-add: '$status' is not an exit status" >&2; exit 2 ;; esac
dir=$(dirname "$0")/../tests/data/replay/$name
[ ! -e "$dir" ] || { echo "corpus-add: $dir exists already" >&2; exit 1; }
last=$(grep -n '^# varnox line transcript' "$transcript" | tail -n 1 | cut -d: -f1)
[ -n "$last" ] || { echo "corpus-add: $transcript is not a line transcript" >&2; exit 1; }
if sed -n "${last}p" "$transcript" | grep -q '^# varnox line transcript:'; then
    echo "corpus-add: $transcript is of format 1, which records the log-in in the clear; record it again" >&2
    exit 1
fi
mkdir -p "$dir"
tail -n "+$last" "$transcript" > "$dir/transcript.log"
found=0
for ext in SCT PRT FTR INF; do
    for f in "$run"/*."$ext"; do
        [ -f "$f" ] || continue
        cp "$f" "$dir/DATA.$ext"
        found=$((found + 1))
    done
done
echo "status $status" > "$dir/case.txt"
if [ -n "$chat" ]; then
    cp "$chat" "$dir/login.chat"
    echo "login login.chat" >> "$dir/case.txt"
fi
echo "corpus-add: $dir: the transcript's last run, $found file(s), exit status $status"
