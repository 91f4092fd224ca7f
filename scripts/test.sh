#!/usr/bin/env bash
# Runs every test: the back end (GoogleTest under ctest), the page logic
# (node's test runner) and the end-to-end tests (the real program under Xvfb).
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
failed=()

echo "== back end (ctest)"
ctest --test-dir build --output-on-failure -j"$jobs" || failed+=("back end")

echo "== pages (node --test)"
mapfile -t page_tests < <(find dist/tests -name '*.test.mjs' | sort)
if ((${#page_tests[@]})); then
  node --test "${page_tests[@]}" || failed+=("pages")
fi

echo "== end to end (Xvfb)"
mapfile -t e2e_tests < <(find tests/e2e -name '*.test.mjs' | sort)
if ((${#e2e_tests[@]})); then
  # each end-to-end file runs a display, the program and its web processes: at most three at once, fewer on
  # small machines
  e2e_jobs=${E2E_JOBS:-$((jobs >= 6 ? 3 : (jobs >= 4 ? 2 : 1)))}
  # a test that hangs fails after ten minutes, and a file whose tests are done ends even if something it
  # started is still holding on; the node 18 that Debian ships has neither flag, and there the harness does both
  # for the whole file (tests/e2e/harness.mjs)
  runner_flags=()
  if node --test-timeout=1 --test-force-exit -e 0 2>/dev/null; then
    runner_flags=(--test-timeout=600000 --test-force-exit)
  fi
  node --test --test-concurrency="$e2e_jobs" "${runner_flags[@]}" "${e2e_tests[@]}" ||
    failed+=("end to end")
fi

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all tests passed"
