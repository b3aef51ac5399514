#!/usr/bin/env bash
# Runs one oracle call of a Windows test program on the Linux side of Wine
# (tests/windows/oracle_win32.cpp starts it through Wine, which gives the
# caller no exit code of a Linux program):
#   oracle_runner.sh REQUEST-DIR
# REQUEST-DIR holds argv (the program and its arguments, each ended by a
# NUL, paths already Linux paths) and stdin.  The runner leaves out and err
# there, and last rc, the exit code as oracle.h's Run gives it: 127 for a
# program not found, 128 + N for one killed by signal N, -1 for one still
# running after 300 s (then killed).  An argv of "--which PROGRAM" answers 0
# with the program's path when it is there, else 127.
set -u
dir=$1
exec </dev/null >/dev/null 2>&1
# dosfstools lives in sbin folders, which a user's PATH often lacks.
export PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C.UTF-8
argv=()
[ -f "$dir/argv" ] && mapfile -d '' -t argv <"$dir/argv"
: >"$dir/out"
: >"$dir/err"
rc=127
if [ "${#argv[@]}" -eq 0 ]; then
  printf 'nothing to run' >"$dir/err"
  rc=-1
elif [ "${argv[0]}" = --which ]; then
  [ "${#argv[@]}" -eq 2 ] && type -P -- "${argv[1]}" >"$dir/out" && rc=0
elif ! type -P -- "${argv[0]}" >/dev/null; then
  printf '%s: not found' "${argv[0]}" >"$dir/err"
else
  timeout -k 5 300 "${argv[@]}" <"$dir/stdin" >"$dir/out" 2>"$dir/err"
  rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    printf '\n[killed after 300 s]' >>"$dir/err"
    rc=-1
  elif [ "$rc" -gt 128 ]; then
    printf '\n[killed by signal %d]' $((rc - 128)) >>"$dir/err"
  fi
fi
printf '%d\n' "$rc" >"$dir/rc.tmp" && mv -f "$dir/rc.tmp" "$dir/rc"
