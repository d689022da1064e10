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

# Rebuild only when a source is newer than the binary.
needs() { local target=$1; shift; [ ! -e "$target" ] || [ -n "$(find "$@" -newer "$target" 2>/dev/null)" ]; }

sources=("$root/data/dicom/dicom_file_check.cpp" "$root/data/dicom/wadouri/decoded_pixels.cpp"
         "$root/data/dicom/wadouri/jpeg_frames.cpp"
         "$root/data/dicom/tag_read.cpp" "$root/data/dicom/palette_hiding_image_reader.cpp"
         "$root/data/dicom/character_sets.cpp" "$root/data/dicom/gdcm_own_codecs.cpp")
if needs "$out/fuzz_dicom_read" "$here/fuzz_dicom_read.cpp" "${sources[@]}" "$root/data/dicom/dicom_file_check.h" \
    "$root/data/dicom/wadouri/decoded_pixels.h" "$root/data/dicom/wadouri/jpeg_frames.h" \
    "$root/data/dicom/wadouri/unused_bits.h" "$root/data/dicom/byte_stream_buffer.h" \
    "$root/data/dicom/palette_hiding_image_reader.h" "$root/data/dicom/character_sets.h" \
    "$root/data/dicom/gdcm_own_codecs.h" "$here/build.sh"; then
  # One object per source through the compiler cache (when there is one), in parallel; only the
  # link runs every time.
  launcher=$(command -v ccache || true)
  mkdir -p "$out/obj"
  objects=()
  for source in "$here/fuzz_dicom_read.cpp" "${sources[@]}"; do
    objects+=("$out/obj/$(basename "$source" .cpp).o")
  done
  i=0
  pids=()
  for source in "$here/fuzz_dicom_read.cpp" "${sources[@]}"; do
    $launcher "$cxx" "${common[@]}" "${san[@]}" -fsanitize=fuzzer-no-link -c "$source" -o "${objects[$i]}" &
    pids+=($!)
    i=$((i + 1))
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  "$cxx" "${san[@]}" -fsanitize=fuzzer "${objects[@]}" -o "$out/fuzz_dicom_read" $gdcm_libs $qt_libs -lz
fi
import_sources=("$root/services/standalone/standalone_dicom_instance_read.cpp" "$root/data/dicom/non_image_kind.cpp"
                "$root/data/dicom/dicom_file_check.cpp" "$root/data/dicom/tag_read.cpp"
                "$root/data/dicom/palette_hiding_image_reader.cpp" "$root/data/dicom/character_sets.cpp"
                "$root/data/dicom/gdcm_own_codecs.cpp")
if needs "$out/fuzz_dicom_import" "$here/fuzz_dicom_import.cpp" "${import_sources[@]}" "$root/data/dicom/dicom_file_check.h" \
    "$root/services/standalone/standalone_dicom_instance_read.h" "$root/data/dicom/non_image_kind.h" \
    "$root/services/standalone/standalone_dicom_database_records.h" "$root/data/dicom/byte_stream_buffer.h" \
    "$root/data/dicom/tag_read.h" "$root/data/dicom/palette_hiding_image_reader.h" \
    "$root/data/dicom/character_sets.h" "$root/data/dicom/gdcm_own_codecs.h" "$here/build.sh"; then
  "$cxx" "${common[@]}" "${san[@]}" -fsanitize=fuzzer \
    "$here/fuzz_dicom_import.cpp" "${import_sources[@]}" \
    -o "$out/fuzz_dicom_import" $gdcm_libs $qt_libs -lz
fi
if needs "$out/make_seeds" "$here/make_seeds.cpp" "$here/build.sh"; then
  "$cxx" "${common[@]}" "$here/make_seeds.cpp" -o "$out/make_seeds" $gdcm_libs
fi
