#!/bin/sh
# Installs the build into a temporary prefix and checks the installed stillo
# for the usual hardening: PIE, full RELRO with immediate binding, stack
# protector, FORTIFY and control-flow protection (an end-branch instruction
# opening main). Stack-clash protection leaves no mark in a binary; the
# compile commands show it.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
program=$prefix/bin/stillo
fail() { echo "installed stillo: $*"; exit 1; }

readelf -h "$program" | grep -q 'Type: *DYN' || fail "not position-independent"
readelf -d "$program" | grep -q 'FLAGS_1.*PIE' || fail "not a PIE"
readelf -lW "$program" | grep -q GNU_RELRO || fail "no RELRO segment"
readelf -d "$program" | grep -q 'BIND_NOW' || fail "no immediate binding (-z now)"
symbols=$(readelf --dyn-syms -W "$program")
printf '%s\n' "$symbols" | grep -q '__stack_chk_fail' || fail "no stack protector"
printf '%s\n' "$symbols" | grep -q '__[a-z]*printf_chk' || fail "no FORTIFY"
case $(uname -m) in
  x86_64|i?86)
    first=$(objdump -d --no-show-raw-insn "$program" | awk '/<main>:/ { getline; print; exit }')
    case "$first" in
      *endbr*) ;;
      *) fail "main does not begin with an end-branch instruction: $first" ;;
    esac
    ;;
esac
grep -q -- '-fstack-clash-protection' "$build/compile_commands.json" || fail "no stack-clash protection"
