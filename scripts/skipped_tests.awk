# Reads the JUnit file of a ctest run and prints one line per skipped test:
# its name, a tab, and the reason GoogleTest gave (the line after
# "FILE:LINE: Skipped" in its output).
function unescape(text) {
  gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
  gsub(/&apos;/, "'", text); gsub(/&amp;/, "\\&", text)
  return text
}
/<testcase / {
  name = $0
  sub(/.*<testcase name="/, "", name)
  sub(/".*/, "", name)
  sub(/  # GetParam\(\).*/, "", name)
  skipped = 0; reason = ""; reason_next = 0
}
/<skipped/ { skipped = 1 }
reason_next { reason = $0; reason_next = 0 }
/: Skipped$/ && reason == "" { reason_next = 1 }
/<\/testcase>/ && skipped {
  print unescape(name) "\t" (reason == "" ? "no reason given" : unescape(reason))
}
