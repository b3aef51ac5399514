# Counts one ctest run's test cases: reads ctest's JUnit file and, for each
# program in it, the GoogleTest XML the program wrote into xmldir (named
# after the test, "/" as "_").  A GoogleTest case counts once; a program
# without such a file (a C header check, a script, a fuzz regression)
# counts as one case; a program that failed with none of its cases failing
# (a crash, a timeout, a leak report at exit) counts one failure more.
# Prints "passed failed skipped".
function attr(line, name,   m) {
  if (!match(line, " " name "=\"[^\"]*\"")) return ""
  m = substr(line, RSTART, RLENGTH)
  sub(/^[^"]*"/, "", m)
  sub(/"$/, "", m)
  return m
}
# Adds the cases of one GoogleTest XML file; gives how many it failed, or -1
# when there is no such file.
function program_cases(file,   line, open, failed, skipped, st, rs, fails) {
  if ((getline line < file) <= 0) return -1
  fails = 0
  open = 0
  do {
    sub(/\r$/, "", line)  # the Windows programs write CRLF
    if (line ~ /<testcase /) {
      st = attr(line, "status"); rs = attr(line, "result")
      failed = 0
      skipped = (st == "notrun" || rs == "skipped" || rs == "suppressed")
      open = (line !~ /\/>[ \t]*$/)
      if (!open) { if (skipped) s++; else p++ }
    } else if (open && line ~ /<failure/) {
      failed = 1
    } else if (open && line ~ /<skipped/) {
      skipped = 1
    } else if (open && line ~ /<\/testcase>/) {
      if (failed) { f++; fails++ } else if (skipped) s++; else p++
      open = 0
    }
  } while ((getline line < file) > 0)
  close(file)
  return fails
}
/<testcase / {
  name = attr($0, "name"); status = attr($0, "status")
  if (status == "disabled" || status == "notrun") { s++; next }
  file = name
  gsub(/\//, "_", file)
  fails = program_cases(xmldir "/" file ".xml")
  if (fails < 0) { if (status == "fail") f++; else p++ }
  else if (status == "fail" && fails == 0) f++
}
END { printf "%d %d %d\n", p, f, s }
