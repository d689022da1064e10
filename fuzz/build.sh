#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# apart from the main build, and the seed generator. Output: fuzz/build/ (or $FUZZ_BUILD).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
out=${FUZZ_BUILD:-$here/build}
mkdir -p "$out"
cxx=${FUZZ_CXX:-clang++-14}
command -v "$cxx" >/dev/null || cxx=clang++
qt_flags=$(pkg-config --cflags Qt6Core)
qt_libs=$(pkg-config --libs Qt6Core)
gdcm_inc=$(ls -d /usr/include/gdcm-3.* | head -n1)
gdcm_libs="-lgdcmMSFF -lgdcmDSED -lgdcmCommon -lgdcmDICT -lgdcmIOD"
common=(-std=c++20 -g -O1 -fPIC -fno-omit-frame-pointer -I"$root" -I"$gdcm_inc" $qt_flags)
san=(-fsanitize=address,undefined -fno-sanitize-recover=undefined)

# The linker: LLVM's where installed, which links these sanitized programs much faster than GNU ld.
link=()
if command -v ld.lld >/dev/null; then link=(-fuse-ld=lld); fi
launcher=$(command -v ccache || true)

# Rebuild only when a source is newer than the binary.
needs() { local target=$1; shift; [ ! -e "$target" ] || [ -n "$(find "$@" -newer "$target" 2>/dev/null)" ]; }

# Sources both targets share are compiled once, for whichever target needs them.
shared=("$root/data/dicom/dicom_file_check.cpp" "$root/data/dicom/tag_read.cpp"
        "$root/data/dicom/palette_hiding_image_reader.cpp" "$root/data/dicom/character_sets.cpp"
        "$root/data/dicom/gdcm_own_codecs.cpp" "$root/data/dicom/encapsulated_frames.cpp"
        "$root/data/dicom/gdcm_readable_bytes.cpp")
shared_headers=("$root/data/dicom/dicom_file_check.h" "$root/data/dicom/gdcm_readable_bytes.h"
                "$root/data/dicom/dicom_element_bytes.h" "$root/data/dicom/byte_stream_buffer.h"
                "$root/data/dicom/tag_read.h" "$root/data/dicom/palette_hiding_image_reader.h"
                "$root/data/dicom/character_sets.h" "$root/data/dicom/gdcm_own_codecs.h"
                "$root/data/dicom/encapsulated_frames.h" "$here/build.sh")
read_sources=("$here/fuzz_dicom_read.cpp" "$root/data/dicom/wadouri/decoded_pixels.cpp"
              "$root/data/dicom/codecs/jpeg_frames.cpp" "$root/data/dicom/codecs/jpegls_decoder.cpp"
              "$root/data/dicom/codecs/jpeg_decoder.cpp" "${shared[@]}")
import_sources=("$here/fuzz_dicom_import.cpp" "$root/services/standalone/standalone_dicom_instance_read.cpp"
                "$root/data/dicom/non_image_kind.cpp" "${shared[@]}")
build_read=0
if needs "$out/fuzz_dicom_read" "${read_sources[@]}" "${shared_headers[@]}" \
    "$root/data/dicom/wadouri/decoded_pixels.h" "$root/data/dicom/codecs/jpeg_frames.h" \
    "$root/data/dicom/codecs/jpegls_decoder.h" "$root/data/dicom/codecs/jpeg_decoder.h" \
    "$root/data/dicom/wadouri/unused_bits.h"; then
  build_read=1
fi
build_import=0
if needs "$out/fuzz_dicom_import" "${import_sources[@]}" "${shared_headers[@]}" \
    "$root/services/standalone/standalone_dicom_instance_read.h" "$root/data/dicom/non_image_kind.h" \
    "$root/services/standalone/standalone_dicom_database_records.h"; then
  build_import=1
fi
object() { echo "$out/obj/$(basename "$1" .cpp).o"; }

# One object per source through the compiler cache (when there is one), a few at a time; only the
# links run every time.
sources=()
if [ "$build_read" = 1 ]; then sources+=("${read_sources[@]}"); fi
if [ "$build_import" = 1 ]; then sources+=("${import_sources[@]}"); fi
if [ ${#sources[@]} -gt 0 ]; then
  mkdir -p "$out/obj"
  max_jobs=$(nproc)
  declare -A started=()
  pids=()
  for source in "${sources[@]}"; do
    if [ -n "${started[$source]:-}" ]; then continue; fi
    started[$source]=1
    # A failure is reported by the wait for its process below.
    if [ "$(jobs -rp | wc -l)" -ge "$max_jobs" ]; then wait -n || true; fi
    $launcher "$cxx" "${common[@]}" "${san[@]}" -fsanitize=fuzzer-no-link -c "$source" -o "$(object "$source")" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
fi
for target in read import; do
  var="build_$target"
  if [ "${!var}" = 1 ]; then
    list="${target}_sources[@]"
    objects=()
    for source in "${!list}"; do objects+=("$(object "$source")"); done
    "$cxx" "${san[@]}" -fsanitize=fuzzer "${link[@]}" "${objects[@]}" -o "$out/fuzz_dicom_$target" $gdcm_libs $qt_libs -lz -ljpeg
  fi
done
if needs "$out/make_seeds" "$here/make_seeds.cpp" "$here/build.sh"; then
  # Compiled apart from the link, which the compiler cache cannot take.
  mkdir -p "$out/obj"
  $launcher "$cxx" "${common[@]}" -c "$here/make_seeds.cpp" -o "$out/obj/make_seeds.o"
  "$cxx" "${link[@]}" "$out/obj/make_seeds.o" -o "$out/make_seeds" $gdcm_libs -lcharls
fi
