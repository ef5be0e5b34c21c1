#!/usr/bin/env bash
# Installs the Debian packages Varnox needs, only those that are missing, after saying which.
#
#   tools/deps.sh demo    building the program and the host simulator (the demo)
#   tools/deps.sh         that, and building and running every test (the default)
#   tools/deps.sh bench   that, and the benchmark scripts' packages too
#
# Package names are those of the Debian release it runs on: the clang runtime package is
# named after the version the release's clang is, and a package the release does not have
# is named and left out.
#
# Installing needs root: as root it runs apt-get itself; as another user it runs it through
# sudo, when sudo is there and works without a password or can ask for one on a terminal.
# Otherwise it names the missing packages, says the line to run as root and fails (status 1).
# Nothing needs root when every package is already installed.
set -euo pipefail
profile="${1:-test}"

# Building the program: compiler, CMake, the wide curses library and its terminal
# descriptions, and libtelnet for the network line.
build=(cmake make g++ pkgconf libncurses-dev ncurses-base libtelnet-dev)
# Building and running the tests: GoogleTest, Google Benchmark, tmux for the terminal tests,
# util-linux (setpriv), clang for the fuzz targets, mandoc to check the manual page, ppp for
# chat(8) in the log-in tests, ser2net as the COM-PORT server of the remote-port tests,
# telnetd as a telnet server with a real log-in and socat to run it on a port and to make a pty
# bridged to a TCP host (the peers tests), the serial terminal programs whose locks a run must
# keep out and respect (picocom, minicom, tio and cu: the lock peers tests), dropbear-bin (the
# SSH server alone, started by the test on a loopback port; it starts no service) and
# openssh-client for a COM port wired to `ssh -tt` (the ssh tests), and what building and
# checking the Debian package takes (dpkg-dev, debhelper, fakeroot, lintian).
tests=(libgtest-dev libgmock-dev libbenchmark-dev tmux util-linux clang mandoc ppp ser2net
       telnetd socat picocom minicom tio cu dropbear-bin openssh-client dpkg-dev debhelper
       fakeroot lintian)
# The whole-run benchmarks: pexpect for the scripted harvest, strace for the display's system
# calls (bench/display_syscalls.py).
bench=(python3-pexpect strace)

case "$profile" in
  demo) packages=("${build[@]}") ;;
  test) packages=("${build[@]}" "${tests[@]}") ;;
  bench) packages=("${build[@]}" "${tests[@]}" "${bench[@]}") ;;
  -h|--help)
    awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
    exit 0 ;;
  *)
    echo "deps: unknown profile '$profile' (demo, test or bench)" >&2
    exit 2 ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
available() { apt-cache show "$1" >/dev/null 2>&1; }

# The version of clang the release calls plain "clang" (clang-14 on Debian 12), from the
# installed package or else from the package lists.
clang_version() {
  local depends
  if installed clang; then
    depends=$(dpkg-query -W -f='${Depends}' clang 2>/dev/null)
  else
    depends=$(apt-cache depends clang 2>/dev/null)
  fi
  grep -o 'clang-[0-9][0-9]*' <<<"$depends" | head -n 1 | sed 's/clang-//'
}

# The sanitizer and fuzzer runtimes, which newer releases ship apart from clang.
clang_runtime() {
  local version
  version=$(clang_version)
  [ -n "$version" ] && echo "libclang-rt-$version-dev"
}

missing() {
  local p
  for p in "$@"; do installed "$p" || echo "$p"; done
}

wants_clang=false
for p in "${packages[@]}"; do [ "$p" = clang ] && wants_clang=true; done

mapfile -t todo < <(missing "${packages[@]}")
if $wants_clang && installed clang; then
  runtime=$(clang_runtime || true)
  if [ -n "$runtime" ] && ! installed "$runtime" && available "$runtime"; then todo+=("$runtime"); fi
fi
[ ${#todo[@]} -eq 0 ] && exit 0

# How apt-get is run: directly as root, else through sudo when it can be used here.
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && { sudo -n true 2>/dev/null || [ -t 0 ]; }; then
    sudo=(sudo)
  else
    why="sudo is not installed"
    command -v sudo >/dev/null 2>&1 && why="sudo needs a password and there is no terminal to ask for it"
    echo "deps: missing for '$profile': ${todo[*]}" >&2
    echo "deps: installing them needs root, and $why; as root, run:" >&2
    echo "  apt-get update && apt-get install -y ${todo[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
echo "deps: updating the package lists to install what is missing for '$profile'" >&2
"${sudo[@]}" apt-get update -qq

# clang is being installed: its runtime package is known now that the lists are fresh.
if $wants_clang && ! installed clang; then
  runtime=$(clang_runtime || true)
  [ -n "$runtime" ] && ! installed "$runtime" && todo+=("$runtime")
fi

install=()
for p in "${todo[@]}"; do
  if available "$p"; then
    install+=("$p")
  else
    echo "deps: this release has no package $p; going on without it" >&2
  fi
done
[ ${#install[@]} -eq 0 ] && exit 0
echo "deps: installing ${install[*]}" >&2
"${sudo[@]}" apt-get install -y -qq "${install[@]}"
