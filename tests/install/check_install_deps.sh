#!/usr/bin/env bash
# scripts/install-deps run by a user who is not root, with every package
# reported missing: with no sudo on the PATH it must print the apt-get
# command to run as root and fail, without calling apt-get; with a sudo that
# refuses, the same. As root the script is run as "nobody" (setpriv).
set -u
script=$1
work=$(mktemp -d /tmp/brindlecast-deps.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/bin"
for tool in bash env grep id; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
# Every package is missing; apt-get leaves a mark if anyone calls it.
printf '#!/bin/sh\nexit 1\n' > "$work/bin/dpkg-query"
printf '#!/bin/sh\necho called > %s/apt-get-called\nexit 0\n' "$work" > "$work/bin/apt-get"
chmod 755 "$work/bin/dpkg-query" "$work/bin/apt-get"

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  command -v setpriv >/dev/null || { echo "setpriv missing: cannot run as another user"; exit 77; }
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

failed=0
check() {  # name, set, expected packages (a few), then the outputs
  local name=$1 set=$2 status out
  out=$("${as_user[@]}" env -i PATH="$work/bin" HOME=/ bash "$script" "$set" 2>&1)
  status=$?
  local want="apt-get update && apt-get install -y --no-install-recommends"
  if [ $status -eq 0 ]; then echo "FAIL $name: exit status 0"; failed=1; fi
  case $out in *"$want "*) ;; *) echo "FAIL $name: no root command in:"; echo "$out"; failed=1 ;; esac
  case $out in *"command not found"*) echo "FAIL $name: a command was not found:"; echo "$out"; failed=1 ;; esac
  for p in "${@:3}"; do
    case $out in *" $p"*) ;; *) echo "FAIL $name: the command lacks $p:"; echo "$out"; failed=1 ;; esac
  done
  if [ -e "$work/apt-get-called" ]; then echo "FAIL $name: apt-get was run"; failed=1; rm -f "$work/apt-get-called"; fi
  echo "--- $name (status $status):"; echo "$out"
}

check "demo without sudo" demo g++ cmake ninja-build pkg-config libusb-1.0-0-dev sox
check "test without sudo" test sox qemu-system-x86 mpv lintian libpipewire-0.3-dev libsoxr-dev clang

# A sudo that refuses (a user not in sudoers).
printf '#!/bin/sh\necho "sudo: a password is required" >&2\nexit 1\n' > "$work/bin/sudo"
chmod 755 "$work/bin/sudo"
check "demo with a sudo that refuses" demo libusb-1.0-0-dev

# The demo set is the demo's alone: nothing of the tests in it.
out=$("${as_user[@]}" env -i PATH="$work/bin" HOME=/ bash "$script" demo 2>&1)
case $out in *qemu*|*gtest*|*ffmpeg*|*mpv*) echo "FAIL: the demo set holds test packages:"; echo "$out"; failed=1 ;; esac
exit $failed
