# What the Windows test scripts share; each sources it:
#   . "$(dirname "$0")/script_support.sh"

# need_tools TOOL...: says skipped (exit 77) when one is not installed.
need_tools() {
  local tool
  for tool in "$@"; do
    if ! PATH=$PATH:/usr/sbin:/sbin command -v "$tool" >/dev/null; then
      echo "skipped: $tool not found; install with: apt-get install dosfstools mtools"
      exit 77
    fi
  done
}

windows() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }  # Wine's drive Z: is /
fail() { echo "FAILED: $*"; exit 1; }

# fsck_clean IMAGE OUT WHAT: fsck.fat -n exits 0 on IMAGE and says nothing but
# its version and summary lines (kept in OUT), else the test fails with WHAT.
fsck_clean() {
  local image=$1 out=$2 rc findings
  timeout 60 fsck.fat -n "$image" >"$out" 2>&1
  rc=$?
  findings=$(grep -v -e '^fsck.fat ' -e "^$image: [0-9]* files, [0-9]*/[0-9]* clusters\$" -e '^$' "$out")
  [ -z "$findings" ] && [ "$rc" -eq 0 ] || { cat "$out"; fail "$3 (exit $rc)"; }
}
