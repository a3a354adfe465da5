#!/usr/bin/env bash
# scripts/ctest-with-retry on small projects of its own: which tests it names
# as passing only on their second run, which as skipped and why, and its
# status: ctest's, or not 0 when a test was skipped.
# Usage: ctest_with_retry_test.sh PATH_OF_CTEST_WITH_RETRY
set -euo pipefail
runner="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0

# What a gtest program prints that skips one of its tests, NeedsRoot, in
# suite SUITE ("" for no reason), and how ctest sees a test that is run
# alone (gtest_discover_tests).
gtest_output() {
  local suite="$1" reason="$2"
  printf '[ RUN      ] %s.Runs\n[       OK ] %s.Runs (0 ms)\n' "$suite" "$suite"
  printf '[ RUN      ] %s.NeedsRoot\n%s_test.cpp:12: Skipped\n%s\n\n' "$suite" "$suite" "$reason"
  printf '[  SKIPPED ] %s.NeedsRoot (0 ms)\n[  PASSED  ] 1 test.\n' "$suite"
  printf '[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] %s.NeedsRoot\n' "$suite"
}
gtest_skip_regex='\\[  SKIPPED \\]'

# A project of the named tests: "pass", "fail", "skip" (by its output),
# "disabled", "suite-skip" (a gtest suite, passed, one of whose tests skips),
# "gtest-skip" (a gtest test skipped, as gtest_discover_tests registers it),
# "quiet-skip" (that without a reason), "once-fail" / "once-crash" (fail, or
# die of SIGSEGV, on the first run of the build tree and pass on the next) or
# "once-skip" (fail on the first run, skip on the next).
make_project() {
  local dir="$1"
  shift
  mkdir -p "$dir"
  local n=0
  {
    echo 'cmake_minimum_required(VERSION 3.25)'
    echo 'project(retry_report NONE)'
    echo 'enable_testing()'
    local entry name kind
    for entry in "$@"; do
      name="${entry%%=*}"
      kind="${entry#*=}"
      case "$kind" in
        pass) echo "add_test(NAME \"$name\" COMMAND sh -c \"exit 0\")" ;;
        fail) echo "add_test(NAME \"$name\" COMMAND sh -c \"exit 1\")" ;;
        skip)
          echo "add_test(NAME \"$name\" COMMAND sh -c \"echo nothing to do here\")"
          echo "set_tests_properties(\"$name\" PROPERTIES SKIP_REGULAR_EXPRESSION \"nothing to do\")"
          ;;
        disabled)
          echo "add_test(NAME \"$name\" COMMAND sh -c \"exit 0\")"
          echo "set_tests_properties(\"$name\" PROPERTIES DISABLED TRUE)"
          ;;
        suite-skip | gtest-skip | quiet-skip)
          n=$((n + 1))
          local reason="needs root"
          [ "$kind" = quiet-skip ] && reason=""
          gtest_output "$name" "$reason" >"$dir/output$n"
          echo "add_test(NAME \"$name\" COMMAND cat \"$dir/output$n\")"
          [ "$kind" = suite-skip ] ||
            echo "set_tests_properties(\"$name\" PROPERTIES SKIP_REGULAR_EXPRESSION \"$gtest_skip_regex\")"
          ;;
        once-skip)
          echo "add_test(NAME \"$name\" COMMAND sh -c \"m=\${CMAKE_BINARY_DIR}/$RANDOM.ran; if [ -e \$m ]; then echo browser test skipped: no browser; exit 0; fi; touch \$m; exit 1\")"
          echo "set_tests_properties(\"$name\" PROPERTIES SKIP_REGULAR_EXPRESSION \"test skipped: \")"
          ;;
        once-fail | once-crash)
          local first='exit 1'
          [ "$kind" = once-crash ] && first='kill -SEGV \$\$'
          echo "add_test(NAME \"$name\" COMMAND sh -c \"m=\${CMAKE_BINARY_DIR}/$RANDOM.ran; if [ -e \$m ]; then exit 0; fi; touch \$m; $first\")"
          ;;
      esac
    done
  } >"$dir/CMakeLists.txt"
  cmake -S "$dir" -B "$dir/build" >/dev/null
}

# Runs the project with ARGS and compares the lines after ctest's own output
# and the status with what is expected.
check() {
  local what="$1" dir="$2" want_status="$3" want_report="$4"
  shift 4
  local out status=0
  out="$(cd "$dir/build" && "$runner" "$@" 2>/dev/null)" || status=$?
  local report
  report="$(printf '%s\n' "$out" | sed -n '/^Tests that passed only on their second run/,$p')"
  if [ "$status" != "$want_status" ] || [ "$report" != "$want_report" ]; then
    echo "FAIL: $what: status $status (want $want_status), report:"
    printf '%s\n' "$report"
    echo "want:"
    printf '%s\n' "$want_report"
    failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}

make_project "$scratch/clean" steady=pass other=pass
check "a clean run names none" "$scratch/clean" 0 "Tests that passed only on their second run: none
Tests skipped: none" -j 2

make_project "$scratch/mixed" steady=pass broken=fail \
  "zeta flaky"=once-fail alpha.Flaky=once-crash \
  ALongGroupName.ATestWhoseNameIsLongerThanTheColumnThatCtestPadsWithDots=once-fail
check "a parallel run names each test that passed on its second run, in name order" "$scratch/mixed" 8 \
  "Tests that passed only on their second run: 3
  ALongGroupName.ATestWhoseNameIsLongerThanTheColumnThatCtestPadsWithDots
  alpha.Flaky
  zeta flaky
Tests skipped: none" -j 4

make_project "$scratch/serial" steady=pass flaky=once-fail
check "a serial run with failing output shown" "$scratch/serial" 0 \
  "Tests that passed only on their second run: 1
  flaky
Tests skipped: none" --output-on-failure

# A failure that stays a failure is ctest's to report, not a retried pass.
make_project "$scratch/broken" broken=fail steady=pass
check "a test failing both runs is not named" "$scratch/broken" 8 \
  "Tests that passed only on their second run: none
Tests skipped: none"

# Skips: each named with its reason, in name order, and the run fails.
make_project "$scratch/skips" steady=pass by-output=skip off=disabled Suite=suite-skip Alone=gtest-skip \
  Quiet=quiet-skip browser=once-skip
check "every kind of skip is named with its reason and fails the run" "$scratch/skips" 1 \
  "Tests that passed only on their second run: none
Tests skipped: 6
  Alone.NeedsRoot: needs root
  Quiet.NeedsRoot: no reason given
  Suite.NeedsRoot: needs root
  browser: browser test skipped: no browser
  by-output: nothing to do here
  off: disabled" -j 4

# A skip beside a failure: the status stays ctest's.
make_project "$scratch/skip-and-fail" broken=fail Suite=suite-skip
check "a skip beside a failure keeps ctest's status" "$scratch/skip-and-fail" 8 \
  "Tests that passed only on their second run: none
Tests skipped: 1
  Suite.NeedsRoot: needs root"

# Only this run's output counts: a later run of other tests, or a listing,
# does not report the skips of an earlier one.
check "a run of other tests does not report an earlier run's skips" "$scratch/skips" 0 \
  "Tests that passed only on their second run: none
Tests skipped: none" -R steady
(cd "$scratch/skips/build" && ctest >/dev/null 2>&1) || true
check "a listing names no skips, whatever an earlier run skipped" "$scratch/skips" 0 \
  "Tests that passed only on their second run: none
Tests skipped: none" -N

exit $((failures > 0))
