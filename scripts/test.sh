#!/usr/bin/env bash
# Runs every test: the back end (GoogleTest under ctest), the page logic
# (node's test runner) and the end-to-end tests (the real program under Xvfb).
set -uo pipefail
cd "$(dirname "$0")/.."
# the processors this run may use: nproc counts those it may be scheduled on, while a container's CPU quota
# (cgroup v2 cpu.max, v1 cfs_quota_us) can allow far fewer
jobs=$(nproc)
quota_cpus() {
  local quota period
  if [[ -r /sys/fs/cgroup/cpu.max ]]; then
    read -r quota period </sys/fs/cgroup/cpu.max
  elif [[ -r /sys/fs/cgroup/cpu/cpu.cfs_quota_us && -r /sys/fs/cgroup/cpu/cpu.cfs_period_us ]]; then
    quota=$(</sys/fs/cgroup/cpu/cpu.cfs_quota_us) period=$(</sys/fs/cgroup/cpu/cpu.cfs_period_us)
  fi
  [[ "${quota:-max}" =~ ^[0-9]+$ && "${period:-0}" =~ ^[1-9][0-9]*$ ]] || return
  echo $(((quota + period - 1) / period))
}
allowed=$(quota_cpus)
if [[ -n "$allowed" ]] && ((allowed < jobs)); then jobs=$allowed; fi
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
  # each end-to-end file runs a display, the program and its web processes, and waits on the window manager
  # and on screen pixels: one file at a time unless E2E_JOBS asks for more (two or three at once on an idle
  # machine of eight processors or more), since a file starved of processor time fails its waits
  e2e_jobs=${E2E_JOBS:-1}
  # One runner per file, on every node: the harness (tests/e2e/harness.mjs) ends a file whose tests are done
  # even if something it started still holds on, and fails a file that hangs, so no runner flag is needed for
  # either, and the files never depend on a runner's own concurrency option.
  if ((e2e_jobs > 1)); then
    printf '%s\0' "${e2e_tests[@]}" | xargs -0 -n1 -P"$e2e_jobs" node --test || failed+=("end to end")
  else
    e2e_failed=0
    for file in "${e2e_tests[@]}"; do node --test "$file" || e2e_failed=1; done
    ((e2e_failed)) && failed+=("end to end")
  fi
fi

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all tests passed"
