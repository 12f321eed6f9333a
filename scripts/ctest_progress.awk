# Reads ctest's output as it comes and prints what a person needs of it: a
# counter at each tenth of the tests and each failure with its output. At
# the end it writes the totals, then the failed tests' names, to the file
# `totals`. The rest (the start of each test, the padded result lines,
# ctest's own lists and label times) stays in the full log.
function short_name(text) {
  sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "", text)
  sub(/  # GetParam\(\).*/, "", text)
  sub(/ \.*(\*\*\*)? *[A-Z][A-Za-z]*.*$/, "", text)
  return text
}
# The time ctest gave a result line, as "0.12 sec".
function took(text) {
  return match(text, /[0-9.]+ sec$/) ? substr(text, RSTART) : ""
}
BEGIN { in_output = 0; in_list = 0; reported = 0 }
/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
  in_output = 0
  split($1, position, "/")
  done = position[1]; total = position[2]
  failing = 0
  if ($0 ~ / Passed +[0-9.]+ sec$/) {
    passed++
  } else if ($0 ~ /Skipped +[0-9.]+ sec$/) {
    skipped++
  } else {
    failed++
    failing = 1
  }
  tenth = int(done * 10 / total)
  if (tenth > reported) {
    reported = tenth
    printf "  %d/%d done%s\n", done, total, failed ? ", " failed " failed" : ""
    fflush()
  }
  if (failing) {
    status = $0
    sub(/.*\*\*\*/, "", status)
    sub(/ +[0-9.]+ sec$/, "", status)
    failures = failures "  failed: " short_name($0) "\n"
    printf "  FAILED (%s, %s): %s\n", status, took($0), short_name($0)
    fflush()
    in_output = 1
  }
  next
}
/^ +Start +[0-9]+: / { in_output = 0; next }
/^[0-9]+% tests passed/ { in_output = 0; next }
/^Total Test time \(real\)/ { in_output = 0; real = $0; sub(/.*= */, "", real); next }
/^(The following tests|Label Time Summary)/ { in_output = 0; in_list = 1; next }
in_list && /^$/ { in_list = 0; next }
in_list { next }
in_output && /^$/ { next }
in_output { print "    | " $0; fflush(); next }
/^(Internal ctest changing|Test project |Errors while running CTest|Output from these tests|Use "--rerun-failed)/ { next }
/^$/ { next }
# Anything else (no tests found, say) is ctest's own complaint: shown.
{ print "  " $0; fflush() }
END {
  printf "%d tests in %s: %d passed, %d skipped, %d failed\n%s", passed + skipped + failed,
         real == "" ? "?" : real, passed, skipped, failed, failures > totals
}
