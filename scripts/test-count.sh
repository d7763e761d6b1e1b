#!/usr/bin/env bash
# Counts the tests the last ctest run in a build folder ran, from the test
# programs' own summaries (one ctest entry is a whole program with
# KV_TEST_PROGRAMS_WHOLE).
# Usage: scripts/test-count.sh BUILD_DIR
set -euo pipefail
log="$1/Testing/Temporary/LastTest.log"
[[ -f $log ]] || { echo "test-count: no ctest log in $1" >&2; exit 1; }
awk '
    /^\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran/ { ran += $2; programs++ }
    /^\[  PASSED  \] [0-9]+ tests?/ { passed += $4 }
    /^\[  SKIPPED \] [0-9]+ tests?/ { skipped += $4 }
    /^\[  FAILED  \] [0-9]+ tests?, listed below/ { failed += $4 }
    END { printf "tests: %d run in %d programs: %d passed, %d skipped, %d failed\n", ran, programs, passed, skipped, failed }
' "$log"
