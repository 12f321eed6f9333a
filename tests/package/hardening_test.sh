#!/bin/sh
# Installs the build into a temporary prefix and checks the installed stillo
# for the usual hardening: PIE, full RELRO with immediate binding, stack
# protector, FORTIFY at the level the toolchain gives (3 where the compiler
# and C library support it) and control-flow protection. Stack-clash
# protection and the FORTIFY level leave no mark of their own in a binary;
# the compile commands show them.
#
# Control-flow protection is enforced only for a program whose every object
# carries the IBT/SHSTK property note; the linker drops the note when one
# does not. Where this toolchain's own start files carry none (checked with
# an empty program), no program it links can have the note, and only what is
# real is checked: the end-branch instructions compiled into stillo's code.
set -eu
build=$1
fortify_level=$2
compiler=$3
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
grep -q -- "-D_FORTIFY_SOURCE=$fortify_level" "$build/compile_commands.json" ||
  fail "not built with FORTIFY level $fortify_level"
if grep -- '-D_FORTIFY_SOURCE=' "$build/compile_commands.json" | grep -qv -- "-D_FORTIFY_SOURCE=$fortify_level"; then
  fail "a source built with another FORTIFY level"
fi
# The toolchain gives level 3 when it can; the build must then use it.
if printf '#include <cstring>\n#if __USE_FORTIFY_LEVEL < 3\n#error\n#endif\n' |
  "$compiler" -O2 -D_FORTIFY_SOURCE=3 -x c++ -fsyntax-only - 2>/dev/null; then
  [ "$fortify_level" = 3 ] || fail "FORTIFY level 3 is available but level $fortify_level is used"
fi
case $(uname -m) in
  x86_64|i?86)
    probe=$prefix/probe
    printf 'int main() { return 0; }\n' | "$compiler" -fcf-protection -x c++ - -o "$probe"
    if readelf -n "$probe" | grep -q 'x86 feature: IBT, SHSTK'; then
      readelf -n "$program" | grep -q 'x86 feature: IBT, SHSTK' ||
        fail "no IBT/SHSTK property, though this toolchain can give it"
    else
      echo "this toolchain's start files carry no IBT/SHSTK property: not enforced, end-branch instructions checked"
    fi
    first=$(objdump -d --no-show-raw-insn "$program" | awk '/<main>:/ { getline; print; exit }')
    case "$first" in
      *endbr*) ;;
      *) fail "main does not begin with an end-branch instruction: $first" ;;
    esac
    ;;
esac
grep -q -- '-fstack-clash-protection' "$build/compile_commands.json" || fail "no stack-clash protection"
