#!/usr/bin/env bash
# Builds the fuzz targets and runs each for SECONDS seconds (default 60), one after the other
# (or all at once, see FUZZ_PARALLEL):
#   read    the decode path (structure check, GDCM's image read, pixel decoding)
#   import  what the import does with one file (structure check, header read, row extraction)
#   FUZZ_TARGETS="read import"  which targets to run (default both)
#   FUZZ_JOBS=N          parallel fuzzing processes per target (default 1)
#   FUZZ_PARALLEL=1      run the targets at the same time instead of one after the other
#   FUZZ_KEEP_GOING=1    go on after a crash and collect every crashing input
# The growing corpora live in fuzz/corpus/<target>/, crashing inputs in fuzz/artifacts/ (named
# after their target). Exit status: 0 when no crash, timeout, out-of-memory or sanitizer report
# was found.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-60}
shift || true
jobs=${FUZZ_JOBS:-1}
out=${FUZZ_BUILD:-$here/build}
corpus=${FUZZ_CORPUS:-$here/corpus}
artifacts=${FUZZ_ARTIFACTS:-$here/artifacts}
targets=${FUZZ_TARGETS:-read import}

bash "$here/build.sh"
seeds="$out/seeds"
rm -rf "$seeds"
mkdir -p "$seeds" "$artifacts"
"$out/make_seeds" "$seeds"
# Every input that ever crashed stays in the corpus.
if [ -d "$here/../tests/testdata/malformed" ]; then
  cp "$here/../tests/testdata/malformed/"* "$seeds/" 2>/dev/null || true
fi

# GDCM's own leaks on failed decodes are not ours to chase here.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Runs one target; fails when it found anything.
fuzz_target() {
  local target=$1 status before after
  shift
  mkdir -p "$corpus/$target"
  local opts=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len=65536 -detect_leaks=0
              -artifact_prefix="$artifacts/$target-" -print_final_stats=1)
  if [ "$jobs" -gt 1 ] || [ "${FUZZ_KEEP_GOING:-0}" = 1 ]; then
    opts+=(-fork="$jobs")
    if [ "${FUZZ_KEEP_GOING:-0}" = 1 ]; then
      opts+=(-ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
    fi
  fi
  before=$(find "$artifacts" -type f -name "$target-*" | wc -l)
  # When its own JPEG decoder fails, GDCM runs /usr/bin/pvrg-jpeg (an optional package) through
  # system(), which can spin for minutes on corrupt data. The viewer's install leaves it out;
  # where it is installed, hide it from the fuzzer in a private mount namespace.
  local run=("$out/fuzz_dicom_$target" "${opts[@]}" "$@" "$corpus/$target" "$seeds")
  if [ -x /usr/bin/pvrg-jpeg ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
    run=(unshare -m sh -c 'mount --bind /bin/false /usr/bin/pvrg-jpeg && exec "$@"' sh "${run[@]}")
  fi
  set +e
  "${run[@]}"
  status=$?
  set -e
  after=$(find "$artifacts" -type f -name "$target-*" | wc -l)
  echo "fuzz $target: corpus $(find "$corpus/$target" -type f | wc -l) inputs, $((after - before)) new crashing inputs in $artifacts"
  [ "$status" -eq 0 ] && [ "$after" -eq "$before" ]
}

failed=0
if [ "${FUZZ_PARALLEL:-0}" = 1 ]; then
  # Every target at once, each on a core of its own; their logs are shown one after the other.
  pids=()
  for target in $targets; do
    fuzz_target "$target" "$@" >"$out/fuzz-$target.log" 2>&1 &
    pids+=($!)
  done
  i=0
  for target in $targets; do
    wait "${pids[$i]}" || failed=1
    cat "$out/fuzz-$target.log"
    i=$((i + 1))
  done
else
  for target in $targets; do
    fuzz_target "$target" "$@" || failed=1
  done
fi
exit "$failed"
