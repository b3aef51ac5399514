# The programs of one ctest run that did not run, one line each with the
# first line their output gave (a skipped program says why it skipped),
# from ctest's JUnit file.
function attr(line, name,   m) {
  if (!match(line, " " name "=\"[^\"]*\"")) return ""
  m = substr(line, RSTART, RLENGTH)
  sub(/^[^"]*"/, "", m)
  sub(/"$/, "", m)
  return m
}
/<testcase / {
  name = attr($0, "name"); status = attr($0, "status")
  pending = (status == "notrun" || status == "disabled")
  why = (status == "disabled") ? "disabled" : ""
  out = 0
  next
}
pending && /<system-out>/ { out = 1; sub(/.*<system-out>/, "") }
pending && out && why == "" && NF { why = $0; sub(/<\/system-out>.*/, "", why) }
pending && /<\/testcase>/ {
  sub(/^skipped: /, "", why)
  gsub(/&quot;/, "\"", why); gsub(/&apos;/, "'", why); gsub(/&lt;/, "<", why); gsub(/&gt;/, ">", why); gsub(/&amp;/, "\\&", why)
  print "    not run: " name (why == "" ? "" : ": " why)
  pending = 0
}
