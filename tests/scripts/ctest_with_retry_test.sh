#!/usr/bin/env bash
# scripts/ctest-with-retry on small projects of its own: which tests it names
# as passing only on their second run, and that its status stays ctest's.
# Usage: ctest_with_retry_test.sh PATH_OF_CTEST_WITH_RETRY
set -euo pipefail
runner="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0

# A project of the named tests: "pass", "fail", "skip", or "once-fail" /
# "once-crash" (fail, or die of SIGSEGV, on the first run of the build tree
# and pass on the next).
make_project() {
  local dir="$1"
  shift
  mkdir -p "$dir"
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

make_project "$scratch/clean" steady=pass other=pass skipped=skip
check "a clean run names none" "$scratch/clean" 0 "Tests that passed only on their second run: none" -j 2

make_project "$scratch/mixed" steady=pass broken=fail skipped=skip \
  "zeta flaky"=once-fail alpha.Flaky=once-crash \
  ALongGroupName.ATestWhoseNameIsLongerThanTheColumnThatCtestPadsWithDots=once-fail
check "a parallel run names each test that passed on its second run, in name order" "$scratch/mixed" 8 \
  "Tests that passed only on their second run: 3
  ALongGroupName.ATestWhoseNameIsLongerThanTheColumnThatCtestPadsWithDots
  alpha.Flaky
  zeta flaky" -j 4

make_project "$scratch/serial" steady=pass flaky=once-fail
check "a serial run with failing output shown" "$scratch/serial" 0 \
  "Tests that passed only on their second run: 1
  flaky" --output-on-failure

# A failure that stays a failure is ctest's to report, not a retried pass.
make_project "$scratch/broken" broken=fail steady=pass
check "a test failing both runs is not named" "$scratch/broken" 8 \
  "Tests that passed only on their second run: none"

exit $((failures > 0))
