#!/usr/bin/env bash
# Checks the hardening of every ELF file below a folder, as readelf shows it:
#   - a position-independent program or a shared object (type DYN),
#   - relocations resolved at load time (BIND_NOW, or NOW in FLAGS_1) and a
#     read-only segment for them afterwards (GNU_RELRO),
#   - the stack protector (an import of __stack_chk_fail),
#   - with --fortify, the checked C library functions (_FORTIFY_SOURCE) in
#     every file that calls a function that has a checked variant.
# Prints one line per fault and the number of files checked; exits 1 on any
# fault, and when the folder holds no ELF file at all.
#
# Usage: check_hardening.sh [--fortify] DIR
set -euo pipefail

fortify=0
if [ "${1:-}" = --fortify ]; then fortify=1; shift; fi
root=${1:?usage: check_hardening.sh [--fortify] DIR}

# Functions of glibc that _FORTIFY_SOURCE=2 replaces by a __*_chk variant
# when it can see the size of the buffer; a file that calls none of them has
# nothing to fortify. memcpy, memmove and memset are left out, as lintian
# leaves them out: the compiler expands the calls whose size it knows, so
# the calls that remain are the ones no check could cover.
fortifiable='^(mempcpy|stpcpy|strcpy|strncpy|strcat|strncat|sprintf|snprintf|vsprintf|vsnprintf|fprintf|printf|vfprintf|read|pread|pread64|recv|recvfrom|readlink|getcwd|realpath|fgets|fread|poll|ppoll)$'

faults=0
fault() { echo "$1: $2"; faults=$((faults + 1)); }
files=0
while IFS= read -r -d '' f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  files=$((files + 1))
  name=${f#"$root"/}
  readelf -h "$f" | grep -qE '^ +Type: +DYN ' || fault "$name" "not position-independent (ELF type is not DYN)"
  dynamic=$(readelf -d "$f")
  grep -qE '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" ||
    fault "$name" "not linked with -z now (no BIND_NOW)"
  readelf -lW "$f" | grep -qE '^ +GNU_RELRO ' || fault "$name" "not linked with -z relro (no GNU_RELRO segment)"
  imports=$(readelf --dyn-syms -W "$f" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' | sort -u)
  grep -qx '__stack_chk_fail' <<<"$imports" || fault "$name" "no stack protector (no __stack_chk_fail)"
  if [ $fortify = 1 ] && grep -qE "$fortifiable" <<<"$imports" && ! grep -qE '^__.*_chk$' <<<"$imports"; then
    fault "$name" "calls $(grep -E "$fortifiable" <<<"$imports" | head -n 3 | tr '\n' ' ')but no checked variant (_FORTIFY_SOURCE)"
  fi
done < <(find "$root" -type f -print0)

[ $files -gt 0 ] || fault "$root" "holds no ELF file"
echo "hardening: $files ELF file(s) checked, $faults fault(s)"
[ $faults = 0 ]
