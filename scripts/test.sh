#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
# Rendering tests need an X server: without DISPLAY, one is started under Xvfb.
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$root/scripts/install-deps.sh" debian-packages.txt debian-test-packages.txt
build="$root/build/test"
# clang: with the sanitizers it compiles this code in about three quarters of GCC's time.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DVELMORA_SANITIZE=ON -DVELMORA_BENCH=ON
cmake --build "$build" -j"$jobs"

# The tests' own font set, the same on every machine (each test program also sets it when run alone).
export FONTCONFIG_FILE="$build/tests/fonts.conf"
# The last two change how AddressSanitizer keeps memory, not what it finds: the shadow of a large
# block is cleared in place rather than handed back to the kernel page by page, and freed memory
# stays mapped. Each hand-back flushed the address translations of every core the program's many
# threads ran on: about 5 % of the window tests' processor time on a virtual machine.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:strict_string_checks=0:detect_odr_violation=0:clear_shadow_mmap_threshold=1073741824:allocator_release_to_os_interval_ms=-1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/ubsan.supp"

xvfb_pid=""
cleanup() { if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then break; fi
  done
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$n"
  for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
fi
# Mesa's software rasteriser; no GPU here or in CI.
export LIBGL_ALWAYS_SOFTWARE=1
# llvmpipe rasterises in the drawing thread rather than in a thread per core for each context:
# the test programs run side by side on every core already, and the extra threads only added
# hand-overs and page-table flushes on all cores (5 % less processor time on two cores, 17 % on
# eight). The pictures are the same.
export LP_NUM_THREADS=${LP_NUM_THREADS:-0}

# A short run of each fuzz target (clang, libFuzzer: the decode path and the import's read of a
# file) over its seeds and every input that
# ever crashed, with a fixed seed and run count so CI repeats what was tried here;
# `bash fuzz/run.sh SECONDS` explores further. The two targets run at once, a core each.
if [ "${VELMORA_FUZZ_SECONDS:-60}" -gt 0 ]; then
  fuzz_log="$build/fuzz.log"
  fuzz_status=0
  FUZZ_PARALLEL=1 FUZZ_BUILD="$build/fuzz" FUZZ_CORPUS="$build/fuzz-corpus" FUZZ_ARTIFACTS="$build/fuzz-artifacts" \
    bash "$root/fuzz/run.sh" "${VELMORA_FUZZ_SECONDS:-60}" -seed=1 -runs=200000 >"$fuzz_log" 2>&1 || fuzz_status=$?
  tail -n 20 "$fuzz_log"
  # Each target's outcome and any finding, whichever target it came from.
  grep -E '^fuzz [a-z]+: |ERROR: |Assertion|SUMMARY: |runtime error|Test unit written' "$fuzz_log" || true
  if [ "$fuzz_status" -ne 0 ]; then
    echo "fuzz pass failed (status $fuzz_status); full log: $fuzz_log" >&2
    exit "$fuzz_status"
  fi
fi

# Each test writes gtest's report into test-results (see tests/CMakeLists.txt); after ctest's summary,
# the tests that skipped and why, since ctest counts a skipped case as passed. The exit status is ctest's.
rm -rf "$build/test-results"
status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@" || status=$?
python3 "$root/scripts/skipped_tests.py" "$build/test-results" || true
exit "$status"
