#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and checks what an
# administrator gets: the layout and modes, the hardening of every installed
# ELF file, programs that find their library and tables from there, an
# installed kovad that starts with a configuration directory of its own and
# serves the installed kova, the manual pages, the bash completion, and the
# service unit, made for the prefix (checked for /usr and /usr/local too).
# Then it packages the build tree as scripts/package does and checks the
# package: its layout, the hardening of what it ships, and lintian.
#
# Usage: install_test.sh CMAKE BUILD_DIR
set -euo pipefail

cmake_command=$1
build_dir=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build_dir/CMakeCache.txt")
sanitize=$(sed -n 's/^KOVA_SANITIZE:STRING=//p' "$build_dir/CMakeCache.txt")
# _FORTIFY_SOURCE is on in optimised builds without a sanitizer.
fortify=()
case "$build_type" in
  Release|RelWithDebInfo|MinSizeRel) [ -n "$sanitize" ] || fortify=(--fortify) ;;
esac

# The work folder lies in the build tree, not in /tmp: kovad refuses modules
# below a folder that others may write.
work=$(mktemp -d "$build_dir/install-test-XXXXXX")
daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -KILL "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if ! "$@"; then fail "$what"; fi
}

# Waits up to 60 s for COMMAND... to succeed.
wait_for() {
  local deadline=$((SECONDS + 60))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then return 1; fi
    if [ -n "$daemon_pid" ] && ! kill -0 "$daemon_pid" 2>/dev/null; then return 1; fi
    sleep 0.05
  done
}

prefix=$work/prefix
umask 0002  # a careless umask must not make installed folders group-writable
"$cmake_command" --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install"; exit 1; }
umask 0022

# --- Layout and modes -------------------------------------------------------
for f in sbin/kovad bin/kova; do
  check "$f is an installed program" test -x "$prefix/$f"
done
check "kovad is not in bin/ (a system daemon belongs in sbin/)" test ! -e "$prefix/bin/kovad"
check "libkiv is private to kova, not in the public lib/" test ! -e "$prefix/lib/libkiv.so"
for f in lib/kova/libkiv.so share/doc/kova/copyright share/doc/kova/changelog.gz \
         share/kova/messages/kovad.toml share/kova/strings/kovad.toml \
         share/man/man8/kovad.8.gz share/man/man1/kova.1.gz \
         share/bash-completion/completions/kova lib/systemd/system/kovad.service \
         etc/kova/kovad.conf; do
  check "$f is installed" test -f "$prefix/$f"
done
modules=$prefix/lib/kova/modules
check "the module folder exists" test -d "$modules"
mode=$(stat -c %a "$modules")
[ "$mode" = 755 ] || fail "module folder mode is $mode, expected 755 (not writable by group or others)"
mode=$(stat -c %a "$prefix/etc/kova/kovad.conf")
[ "$mode" = 640 ] || fail "kovad.conf mode is $mode, expected 640 (it may hold passwords)"
# Every module that is built is installed, but the demonstration module.
for built in "$build_dir"/lib/kova/modules/*.so; do
  [ -e "$built" ] || continue
  [ "$(basename "$built")" = example.so ] && continue
  check "module $(basename "$built") is installed" test -f "$modules/$(basename "$built")"
done
check "the demonstration module is not installed" test ! -e "$modules/example.so"

# Installed programs find libkiv in lib/kova, never in the build tree; the
# modules name it too, one folder up.
runpath_of() { readelf -d "$1" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p'; }
for f in "$prefix"/sbin/* "$prefix"/bin/*; do
  readelf -h "$f" >/dev/null 2>&1 || continue
  runpath=$(runpath_of "$f")
  [ "$runpath" = '$ORIGIN/../lib/kova' ] || fail "${f#"$prefix"/} has run path '$runpath', expected \$ORIGIN/../lib/kova"
done
for so in "$modules"/*.so; do
  [ -e "$so" ] || continue
  runpath=$(runpath_of "$so")
  [ "$runpath" = '$ORIGIN/..' ] || fail "${so#"$prefix"/} has run path '$runpath', expected \$ORIGIN/.."
done

# --- Hardening of every installed ELF file ---------------------------------
out=$("$here/check_hardening.sh" "${fortify[@]}" "$prefix") || fail "hardening of the installed files: $out"
echo "installed files: $(tail -n 1 <<<"$out")"

check "installed kova runs" "$prefix/bin/kova" --version
help=$("$prefix/sbin/kovad" --help)
grep -qF -- "--module-path DIR=$prefix/lib/kova/modules" <<<"$help" ||
  fail "kovad's default module path is not the installed one: $help"
grep -qF -- "--data-dir DIR=$prefix/share/kova" <<<"$help" ||
  fail "kovad's default data directory is not the installed one"

# An installed file is not replaced by a second install: it may hold the
# administrator's settings.
echo "# local change" >>"$prefix/etc/kova/kovad.conf"
"$cmake_command" --install "$build_dir" --prefix "$prefix" >"$work/install2.log" 2>&1 || fail "second cmake --install"
tail -n 1 "$prefix/etc/kova/kovad.conf" | grep -qx "# local change" ||
  fail "a second install overwrote the changed kovad.conf"

# --- The installed daemon and client ---------------------------------------
etc=$work/etc
run=$work/run
mkdir -m 0700 "$etc" "$run"
sed 's/^# ip-enabled = true.*/ip-enabled = false/' "$prefix/etc/kova/kovad.conf" >"$etc/kovad.conf"
grep -qx "ip-enabled = false" "$etc/kovad.conf" || fail "the example kovad.conf has no ip-enabled line to switch"
conf_before=$(sha256sum <"$etc/kovad.conf")
kova=("$prefix/bin/kova" --socket "$run" --timeout 10)

env -u NOTIFY_SOCKET "$prefix/sbin/kovad" --config-dir "$etc" --run-dir "$run" --trace 'kiv.modules' \
  >"$work/kovad.log" 2>&1 &
daemon_pid=$!
if wait_for "${kova[@]}" dump; then
  check "kova set" "${kova[@]}" set --int sys.install answer 42
  dump=$("${kova[@]}" dump --flat sys.install) || fail "kova dump"
  grep -q "answer" <<<"$dump" && grep -q "42" <<<"$dump" || fail "kova dump does not show the value: $dump"
  socket_mode=$(stat -c %a "$run"/*.sock)
  [ "$socket_mode" = 660 ] || fail "local socket mode is $socket_mode, expected 660"
else
  fail "the installed kovad did not answer on $run"
fi
kill -TERM "$daemon_pid" 2>/dev/null || true
status=0
wait "$daemon_pid" || status=$?
daemon_pid=
[ "$status" = 0 ] || fail "kovad exited with $status after SIGTERM"
for so in "$modules"/*.so; do
  [ -e "$so" ] || continue
  grep -qF "from $so" "$work/kovad.log" || fail "installed module $so was not loaded"
done
# An example without plug-ins draws the daemon's notes that it has no
# targets or monitors; anything else is a fault of the example or the layout.
if grep -E "WARNING:|FAIL|ERROR" "$work/kovad.log" | grep -vE "WARNING: There are no (targets|monitors) defined" >&2; then
  fail "the installed kovad warned or failed with its example configuration"
fi
# The example holds every table the daemon needs, so the service, which may
# not write to its configuration directory, never has to.
[ "$(sha256sum <"$etc/kovad.conf")" = "$conf_before" ] || fail "kovad rewrote the example kovad.conf"
if [ $failures -gt 0 ]; then echo "--- kovad output" >&2; cat "$work/kovad.log" >&2; fi

# --- Manual pages ------------------------------------------------------------
if command -v man >/dev/null; then
  for page in share/man/man8/kovad.8.gz share/man/man1/kova.1.gz; do
    warnings=$(MANWIDTH=80 man --warnings -l "$prefix/$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page: $warnings"
  done
  for option in --config-dir --run-dir --module-path --data-dir --trace --trace-file; do
    MANWIDTH=200 man -l "$prefix/share/man/man8/kovad.8.gz" 2>/dev/null | grep -qE -- "^ +$option( |$)" ||
      fail "kovad(8) does not describe $option"
  done
  # kovad(8) says what each signal does and names every variable that the
  # daemon's code reads from its environment.
  kovad_page=$(MANWIDTH=200 man -l "$prefix/share/man/man8/kovad.8.gz" 2>/dev/null)
  signals=$(sed -n '/^SIGNALS/,/^[A-Z]/p' <<<"$kovad_page")
  for sig in SIGTERM SIGINT SIGHUP SIGSEGV SIGBUS SIGFPE SIGILL SIGABRT; do
    grep -qw "$sig" <<<"$signals" || fail "kovad(8) SIGNALS does not say what $sig does"
  done
  environment=$(sed -n '/^ENVIRONMENT/,/^[A-Z]/p' <<<"$kovad_page")
  source_dir=$(cd "$here/../.." && pwd)
  read_vars=$(grep -rhoE 'getenv\("[A-Za-z_][A-Za-z0-9_]*"\)' "$source_dir"/kiv "$source_dir"/daemon \
                "$source_dir"/kovacore "$source_dir"/plugins | sed 's/.*("\(.*\)")/\1/' | sort -u)
  for var in NOTIFY_SOCKET $read_vars; do
    grep -qw "$var" <<<"$environment" || fail "kovad(8) ENVIRONMENT does not describe $var, which kovad reads"
  done
  verbs=$("$prefix/bin/kova" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
  for verb in $verbs; do
    MANWIDTH=200 man -l "$prefix/share/man/man1/kova.1.gz" 2>/dev/null | grep -qE "^ +$verb( |$)" ||
      fail "kova(1) does not describe the verb $verb"
  done
else
  echo "SKIP: man is not installed; manual pages not checked"
fi

# --- Bash completion ---------------------------------------------------------
complete_words() {  # complete_words WORD... : what TAB offers for the last word
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kova; echo "${COMPREPLY[*]}"' \
    _ "$prefix/share/bash-completion/completions/kova" "$prefix/bin/kova" "$@"
}
got=$(complete_words "")
for verb in $verbs; do
  grep -qw -- "$verb" <<<"$got" || fail "completion does not offer the verb $verb (got: $got)"
done
[ "$(complete_words --soc)" = "--socket" ] || fail "completion of --soc: $(complete_words --soc)"
[ "$(complete_words --socket /tmp du)" = "dump" ] || fail "completion after --socket VALUE: $(complete_words --socket /tmp du)"
[ "$(complete_words dump --fl)" = "--flat" ] || fail "completion of a verb's option: $(complete_words dump --fl)"
[ "$(complete_words alert --severity cr)" = "critical" ] || fail "completion of --severity"

# --- The service unit ----------------------------------------------------------
# The unit starts the kovad of its own prefix with the configuration folder
# of that prefix; /usr keeps its configuration in /etc.
unit=$prefix/lib/systemd/system/kovad.service
check_unit_paths() {  # check_unit_paths UNIT DESTDIR PROGRAM CONFIG_DIR
  local exec
  exec=$(sed -n 's/^ExecStart=//p' "$1")
  [ "$exec" = "$3 --config-dir $4" ] || fail "${1#"$work"/}: ExecStart=$exec, expected $3 --config-dir $4"
  [ -x "$2$3" ] || fail "${1#"$work"/}: the unit's program $3 is not installed"
  [ -f "$2$4/kovad.conf" ] || fail "${1#"$work"/}: the unit's configuration folder $4 holds no kovad.conf"
}
check_unit_paths "$unit" "" "$prefix/sbin/kovad" "$prefix/etc/kova"
for other in /usr:/etc/kova /usr/local:/usr/local/etc/kova; do
  other_prefix=${other%%:*}
  dest=$work/dest${other_prefix//\//-}
  DESTDIR=$dest "$cmake_command" --install "$build_dir" --prefix "$other_prefix" >"$work/install-dest.log" 2>&1 ||
    { cat "$work/install-dest.log" >&2; fail "cmake --install --prefix $other_prefix"; continue; }
  check_unit_paths "$dest$other_prefix/lib/systemd/system/kovad.service" "$dest" "$other_prefix/sbin/kovad" "${other#*:}"
done
if command -v systemd-analyze >/dev/null; then
  # Documentation= names the manual pages: verify looks them up.
  # verify exits 0 after settings it ignores: every word it says about
  # the unit counts.
  if ! out=$(MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1) || grep -q "kovad" <<<"$out"; then
    fail "systemd-analyze verify: $out"
  fi
  if systemd-analyze security --help 2>&1 | grep -q -- --offline; then
    if ! out=$(systemd-analyze security --offline=true --threshold=20 "$unit" 2>&1); then
      fail "exposure above 2.0: $(tail -n 1 <<<"$out")"
    fi
    echo "$(tail -n 1 <<<"$out")"
  else
    echo "SKIP: this systemd-analyze has no --offline; exposure not checked"
  fi
else
  echo "SKIP: systemd-analyze is not installed; the unit is not verified"
fi

# --- The Debian package ------------------------------------------------------
# Made from this build tree as scripts/package makes it from its own.
if (cd "$work" && cpack --config "$build_dir/CPackConfig.cmake" -B "$work/package") >"$work/cpack.log" 2>&1; then
  deb=$(ls "$work"/package/*.deb)
  unpacked=$work/unpacked
  dpkg-deb -x "$deb" "$unpacked"
  for f in usr/sbin/kovad usr/bin/kova usr/lib/kova/libkiv.so usr/lib/systemd/system/kovad.service \
           usr/share/doc/kova/copyright usr/share/doc/kova/changelog.gz etc/kova/kovad.conf; do
    check "the package ships /$f" test -f "$unpacked/$f"
  done
  for f in usr/bin/kovad usr/lib/libkiv.so usr/lib/kova/modules/example.so; do
    check "the package does not ship /$f" test ! -e "$unpacked/$f"
  done
  check_unit_paths "$unpacked/usr/lib/systemd/system/kovad.service" "$unpacked" /usr/sbin/kovad /etc/kova
  out=$("$here/check_hardening.sh" "${fortify[@]}" "$unpacked") || fail "hardening of the package's files: $out"
  echo "package: $(tail -n 1 <<<"$out")"
  # Every tag the package draws on purpose has an override with its reason;
  # any other error or warning is a fault.
  if command -v lintian >/dev/null; then
    # (As root, lintian says that it should not run as root; no tag.)
    if ! out=$(lintian --fail-on error,warning "$deb" 2>&1 | grep -v '^running with root privileges'; exit "${PIPESTATUS[0]}"); then
      fail "lintian: $out"
    else
      echo "lintian: ${out:-no tags}"
    fi
  else
    fail "lintian is not installed (scripts/setup-deps installs it)"
  fi
else
  cat "$work/cpack.log" >&2
  fail "cpack could not package the build tree"
fi

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install checks passed"
