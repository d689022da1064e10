"""Writes compressed images whose frames span several fragments, as some writers split them, with
and without a basic offset table, for every compressed transfer syntax the viewer reads, and the
samples dcmtk (GDCM's gdcmconv for JPEG 2000) decodes from each. Usage: fragmented_frames.py OUT.

The frames come from dcmtk's (or GDCM's) encoder, one fragment each; then a single frame is cut
into twelve fragments, and the frames of a multi-frame image into three to five fragments each,
every other one with its first cut right after the stream's first marker; some files add empty
fragments. Last come files that dcmtk's encoders fragment themselves (1 KB fragments). The reference is
the reference tool's decode of the encoder's own file: the split changes no byte of any frame.
Names after OUT (jpeg_baseline, jpegls_lossless, rle, ..., dcmtk_fragments, cut_frames) keep only those
syntaxes; the damaged files come with jpegls_lossless, the files with empty fragments only when no
name is given.

Prints one line per file, tab-separated:
  relative path, case name, frame count, bytes per frame, then either
  "ok" and the relative path of the reference samples (all frames, little endian), or
  "refused" and a text the refusal's reason contains,
then the file's Series Instance UID (each file is a series of its own), and for a file with a
damaged frame (taken, its other frames shown) the numbers of its damaged frames, comma-separated.
"""
import os
import struct
import subprocess
import sys
import warnings

import numpy as np
import pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.encaps import generate_pixel_data_frame
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

warnings.simplefilter("ignore")
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
study = generate_uid()
ROWS, COLUMNS = 37, 41

# name, encoder and its options, reference decoder and its options, bits allocated, samples
SYNTAXES = [
    ("jpeg_baseline", ["dcmcjpeg", "--encode-baseline"], ["dcmdjpeg"], 8, 1),
    ("jpeg_extended", ["dcmcjpeg", "--encode-extended"], ["dcmdjpeg"], 16, 1),
    ("jpeg_lossless", ["dcmcjpeg", "--encode-lossless-sv1"], ["dcmdjpeg"], 16, 1),
    ("jpegls_lossless", ["dcmcjpls", "--encode-lossless"], ["dcmdjpls"], 16, 1),
    ("jpegls_near_lossless", ["dcmcjpls", "--encode-nearlossless"], ["dcmdjpls"], 16, 1),
    ("jpeg2000", ["gdcmconv", "--j2k"], ["gdcmconv", "--raw"], 16, 1),
    ("jpeg2000_lossy", ["gdcmconv", "--j2k", "--lossy", "--irreversible", "-q", "30"], ["gdcmconv", "--raw"], 16, 1),
    ("jpeg2000_lossy_rgb", ["gdcmconv", "--j2k", "--lossy", "--irreversible", "-q", "30"], ["gdcmconv", "--raw"], 8, 3),
    ("rle", ["dcmcrle"], ["dcmdrle"], 16, 1),
    ("rle_rgb", ["dcmcrle"], ["dcmdrle"], 8, 3),
]
if sys.argv[2:]:
    SYNTAXES = [s for s in SYNTAXES if s[0] in sys.argv[2:]]
listing = []


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def source(path, frames, bits, samples, series_number):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(None, {}, file_meta=meta, preamble=b"\0" * 128)
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID = study
    ds.SeriesInstanceUID = generate_uid()
    ds.SeriesNumber = series_number
    ds.InstanceNumber = 1
    ds.PatientName = "Fragments^Split"
    ds.PatientID = "FRAG1"
    ds.Modality = "OT"
    ds.Rows, ds.Columns = ROWS, COLUMNS
    ds.SamplesPerPixel = samples
    ds.PhotometricInterpretation = "RGB" if samples == 3 else "MONOCHROME2"
    if samples == 3:
        ds.PlanarConfiguration = 0
    ds.BitsAllocated = bits
    ds.BitsStored = 8 if bits == 8 else 12
    ds.HighBit = ds.BitsStored - 1
    ds.PixelRepresentation = 0
    if frames > 1:
        ds.NumberOfFrames = frames
    # Smooth ramps with noise: code streams of many lengths.
    rng = np.random.default_rng(series_number)
    top = (1 << ds.BitsStored) - 1
    shape = (frames, ROWS, COLUMNS, samples)
    ramp = np.arange(np.prod(shape)).reshape(shape) * 37 % (top - 64)
    pixels = (ramp + rng.integers(0, 64, shape)).astype(np.uint8 if bits == 8 else np.uint16)
    ds.PixelData = pixels.tobytes()
    ds.save_as(path, write_like_original=False)


def split(frame, pieces, after_first_marker):
    """The frame in `pieces` parts of even length, or cut after its first two bytes and the rest
    in `pieces - 1` parts."""
    start = 2 if after_first_marker else 0
    parts = pieces - 1 if after_first_marker else pieces
    step = max(2, ((len(frame) - start) // parts) & ~1)
    cuts = [0] + ([2] if after_first_marker else [])
    cuts += [start + step * i for i in range(1, parts) if start + step * i < len(frame)]
    cuts.append(len(frame))
    return [frame[a:b] for a, b in zip(cuts, cuts[1:])]


def item(value):
    if len(value) % 2:
        value += b"\0"
    return b"\xfe\xff\x00\xe0" + struct.pack("<I", len(value)) + value


def write_split(encoded, path, offset_table, edit=None):
    """The encoder's file with every frame over several fragments. `edit` may change the fragments
    of each frame, the offset table's entries and the data set before the file is written."""
    ds = pydicom.dcmread(encoded)
    frames = list(generate_pixel_data_frame(ds.PixelData, int(ds.get("NumberOfFrames", 1))))
    if len(frames) == 1:
        pieces = [split(frames[0], 12, False)]
    else:
        pieces = [split(f, 3 + i % 3, i % 2 == 0) for i, f in enumerate(frames)]
    offsets = []
    at = 0
    for frame_pieces in pieces:
        offsets.append(at)
        at += sum(8 + len(p) + len(p) % 2 for p in frame_pieces)
    if edit:
        pieces, offsets = edit(ds, pieces, offsets)
    table = b"".join(struct.pack("<I", o) for o in offsets) if offset_table else b""
    ds.PixelData = item(table) + b"".join(item(p) for frame_pieces in pieces for p in frame_pieces)
    ds["PixelData"].is_undefined_length = True
    ds.SeriesInstanceUID = generate_uid()
    ds.SOPInstanceUID = generate_uid()
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    ds.save_as(path)
    return ds.SeriesInstanceUID


def reference(decoder, encoded, raw, bits):
    decoded = encoded + ".decoded.dcm"
    run(decoder + [encoded, decoded])
    samples = pydicom.dcmread(decoded).pixel_array
    np.ascontiguousarray(samples).astype("uint8" if bits == 8 else "<u2").tofile(raw)


series_number = 0
for name, encoder, decoder, bits, samples in SYNTAXES:
    for frames in (1, 4):
        series_number += 1
        stem = os.path.join(out, f"{name}_{frames}")
        source(stem + "_src.dcm", frames, bits, samples, series_number)
        run(encoder + [stem + "_src.dcm", stem + "_enc.dcm"])
        raw = stem + "_ref.raw"
        reference(decoder, stem + "_enc.dcm", raw, bits)
        frame_bytes = ROWS * COLUMNS * samples * bits // 8
        for offset_table in (True, False):
            layout = "table" if offset_table else "notable"
            path = f"{stem}_{layout}.dcm"
            series = write_split(stem + "_enc.dcm", path, offset_table)
            row = [os.path.basename(path), f"{name} {frames} frames, {layout}", str(frames), str(frame_bytes)]
            if name.startswith("rle") and frames > 1 and not offset_table:
                # An RLE frame has no end marker: only the offset table tells frames apart.
                row += ["refused", "no offset table to tell them apart"]
            else:
                row += ["ok", os.path.basename(raw)]
            listing.append(row + [series])
        os.remove(stem + "_src.dcm")
        os.remove(stem + "_enc.dcm.decoded.dcm")
DAMAGED = any(s[0] == "jpegls_lossless" for s in SYNTAXES)


# Damaged pixel data around a JPEG-LS file of four frames.
def past_the_end(ds, pieces, offsets):
    return pieces, offsets[:-1] + [offsets[-1] + 100000]


def between_fragments(ds, pieces, offsets):
    return pieces, offsets[:-1] + [offsets[-1] + 4]


def too_few_entries(ds, pieces, offsets):
    return pieces, offsets[:-1]


def more_frames_than_found(ds, pieces, offsets):
    ds.NumberOfFrames = 5
    return pieces, offsets


def more_frames_than_fragments(ds, pieces, offsets):
    ds.NumberOfFrames = 40
    return pieces, offsets


def last_frame_cut(ds, pieces, offsets):
    return pieces[:-1] + [pieces[-1][:-1]], offsets


def no_fragments(ds, pieces, offsets):
    return [], []


encoded = os.path.join(out, "jpegls_lossless_4_enc.dcm")
frame_bytes = str(ROWS * COLUMNS * 2)
for name, table, edit, frames, reason in [] if not DAMAGED else [
    ("offset_past_the_end", True, past_the_end, 4, "is not where a fragment starts"),
    ("offset_between_fragments", True, between_fragments, 4, "is not where a fragment starts"),
    ("offset_table_too_short", True, too_few_entries, 4, "the basic offset table holds 12 bytes for 4 frames"),
    ("more_frames_than_found", False, more_frames_than_found, 5,
     "4 frames end with an end-of-image marker, Number of Frames says 5"),
    ("more_frames_than_fragments", False, more_frames_than_fragments, 40, "is more than the 15 pixel data fragments"),
    ("last_frame_cut", False, last_frame_cut, 4, "end no frame with an end-of-image marker"),
    ("no_fragments", False, no_fragments, 4, "encapsulated pixel data without fragments"),
]:
    path = os.path.join(out, f"damaged_{name}.dcm")
    series = write_split(encoded, path, table, edit)
    listing.append([os.path.basename(path), f"damaged: {name}", str(frames), frame_bytes, "refused", reason, series])


# Empty fragments, which carry no bytes of any frame: inside a frame, before a frame's first
# fragment, and after the last frame.
def empty_inside(ds, pieces, offsets):
    return [p[:1] + [b""] + p[1:] for p in pieces], offsets


def empty_first(ds, pieces, offsets):
    return [[b""] + p for p in pieces], offsets


def empty_after(ds, pieces, offsets):
    return pieces[:-1] + [pieces[-1] + [b""]], offsets


EMPTY_SYNTAXES = ("jpeg_baseline", "jpeg_lossless", "jpegls_lossless", "jpeg2000")
EMPTY = [] if sys.argv[2:] else [s for s in SYNTAXES if s[0] in EMPTY_SYNTAXES]
for name, _, _, bits, samples in EMPTY:
    stem = os.path.join(out, f"{name}_4")
    for case, edit in [("empty_inside", empty_inside), ("empty_first", empty_first), ("empty_after", empty_after)]:
        path = f"{stem}_{case}.dcm"
        series = write_split(stem + "_enc.dcm", path, False, edit)
        listing.append([os.path.basename(path), f"{name} 4 frames, {case}", "4",
                        str(ROWS * COLUMNS * samples * bits // 8), "ok", os.path.basename(stem + "_ref.raw"), series])

# A writer that cuts frames at odd places and leaves the items unpadded (odd item lengths).
def odd_item(value):
    return b"\xfe\xff\x00\xe0" + struct.pack("<I", len(value)) + value


for name, _, _, bits, samples in EMPTY:
    stem = os.path.join(out, f"{name}_4")
    ds = pydicom.dcmread(stem + "_enc.dcm")
    pieces = []
    frames = [f if f.endswith(b"\xff\xd9") else f[:-1] for f in generate_pixel_data_frame(ds.PixelData, 4)]
    if sum(len(f) for f in frames) % 2:
        frames[-1] += b"\0"  # the pixel data's length stays even
    for frame in frames:
        # Odd frames end in an odd fragment; even ones have their end marker cut in two.
        if len(frame) % 2 or not frame.endswith(b"\xff\xd9"):
            pieces += [frame[:101], frame[101:]]
        else:
            pieces += [frame[:101], frame[101:-1], frame[-1:]]
    ds.PixelData = odd_item(b"") + b"".join(odd_item(p) for p in pieces)
    ds["PixelData"].is_undefined_length = True
    ds.SeriesInstanceUID = generate_uid()
    ds.SOPInstanceUID = generate_uid()
    ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    path = f"{stem}_odd_lengths.dcm"
    ds.save_as(path)
    listing.append([os.path.basename(path), f"{name} 4 frames, odd fragment lengths", "4",
                    str(ROWS * COLUMNS * samples * bits // 8), "ok", os.path.basename(stem + "_ref.raw"),
                    ds.SeriesInstanceUID])

# Three frames, one fragment each, the second cut halfway: closed with an end-of-image marker (JPEG,
# JPEG-LS, JPEG 2000), left open (JPEG), or an RLE frame whose last segment is cut. The file is taken;
# its other frames decode to the samples the reference tool decodes from the uncut file (the cut
# changes no byte of them), the cut one to nothing.
CUT = [
    ("jpeg_baseline", ["dcmcjpeg", "--encode-baseline"], ["dcmdjpeg"], 8, 1, "closed"),
    ("jpeg_baseline", ["dcmcjpeg", "--encode-baseline"], ["dcmdjpeg"], 8, 1, "open"),
    ("jpeg_extended", ["dcmcjpeg", "--encode-extended"], ["dcmdjpeg"], 16, 1, "closed"),
    ("jpeg_progressive", ["dcmcjpeg", "--encode-progressive"], ["dcmdjpeg"], 8, 1, "closed"),
    ("jpeg_progressive_12", ["dcmcjpeg", "--encode-progressive"], ["dcmdjpeg"], 16, 1, "closed"),
    ("jpeg_lossless", ["dcmcjpeg", "--encode-lossless-sv1"], ["dcmdjpeg"], 16, 1, "closed"),
    ("jpeg_lossless", ["dcmcjpeg", "--encode-lossless-sv1"], ["dcmdjpeg"], 16, 1, "open"),
    ("jpeg_lossless_rgb", ["dcmcjpeg", "--encode-lossless-sv1"], ["dcmdjpeg"], 8, 3, "closed"),
    ("jpegls_lossless", ["dcmcjpls", "--encode-lossless"], ["dcmdjpls"], 16, 1, "closed"),
    ("jpeg2000", ["gdcmconv", "--j2k"], ["gdcmconv", "--raw"], 16, 1, "closed"),
    ("rle", ["dcmcrle"], ["dcmdrle"], 16, 1, "segment"),
    ("rle_rgb", ["dcmcrle"], ["dcmdrle"], 8, 3, "segment"),
]
if not sys.argv[2:] or "cut_frames" in sys.argv[2:]:
    for name, encoder, decoder, bits, samples, cut in CUT:
        series_number += 1
        stem = os.path.join(out, f"cut_{name}_{cut}")
        source(stem + "_src.dcm", 3, bits, samples, series_number)
        run(encoder + [stem + "_src.dcm", stem + "_enc.dcm"])
        reference(decoder, stem + "_enc.dcm", stem + "_ref.raw", bits)
        os.remove(stem + "_src.dcm")
        os.remove(stem + "_enc.dcm.decoded.dcm")

        def cut_second(ds, pieces, offsets, cut=cut):
            frames = [b"".join(p) for p in pieces]
            second = frames[1]
            if cut == "segment":
                second = second[:len(second) * 3 // 5]
            else:
                second = second[:len(second) // 2] + (b"\xff\xd9" if cut == "closed" else b"")
            return [[f] for f in [frames[0], second, frames[2]]], offsets

        path = stem + ".dcm"
        series = write_split(stem + "_enc.dcm", path, False, cut_second)
        listing.append([os.path.basename(path), f"{name} 3 frames, the second cut ({cut})", "3",
                        str(ROWS * COLUMNS * samples * bits // 8), "ok", os.path.basename(stem + "_ref.raw"),
                        series, "2"])

# dcmtk's own fragmentation (fragments of at most 1 KB, with and without the offset table), of
# larger images and of every JPEG process it writes: progressive and spectral selection frames
# carry marker segments between their scans, in fragments after the first. The reference is
# dcmtk's decode of the very file.
NATIVE = [
    ("progressive", ["dcmcjpeg", "+ep"], ["dcmdjpeg"], 8, 1, 4, True),
    ("progressive", ["dcmcjpeg", "+ep"], ["dcmdjpeg"], 8, 1, 4, False),
    ("progressive", ["dcmcjpeg", "+ep"], ["dcmdjpeg"], 8, 1, 1, False),
    ("spectral", ["dcmcjpeg", "+es"], ["dcmdjpeg"], 8, 1, 4, False),
    ("baseline", ["dcmcjpeg", "+eb"], ["dcmdjpeg"], 8, 1, 3, False),
    ("lossless", ["dcmcjpeg", "+el"], ["dcmdjpeg"], 16, 1, 4, False),
    ("jpegls", ["dcmcjpls"], ["dcmdjpls"], 16, 1, 4, False),
    ("rle", ["dcmcrle"], ["dcmdrle"], 16, 1, 4, True),
]
if not sys.argv[2:] or "dcmtk_fragments" in sys.argv[2:]:
    ROWS, COLUMNS = 96, 100
    for name, encoder, decoder, bits, samples, frames, offset_table in NATIVE:
        series_number += 1
        stem = os.path.join(out, f"dcmtk_{name}_{frames}_{'table' if offset_table else 'notable'}")
        source(stem + "_src.dcm", frames, bits, samples, series_number)
        run(encoder + ["+fs", "1", "+ot" if offset_table else "-ot", stem + "_src.dcm", stem + ".dcm"])
        reference(decoder, stem + ".dcm", stem + "_ref.raw", bits)
        os.remove(stem + "_src.dcm")
        os.remove(stem + ".dcm.decoded.dcm")
        ds = pydicom.dcmread(stem + ".dcm", stop_before_pixels=True)
        listing.append([os.path.basename(stem + ".dcm"), f"dcmtk {name} {frames} frames, 1 KB fragments",
                        str(frames), str(ROWS * COLUMNS * samples * bits // 8), "ok",
                        os.path.basename(stem + "_ref.raw"), ds.SeriesInstanceUID])

for f in os.listdir(out):
    if f.endswith("_enc.dcm"):
        os.remove(os.path.join(out, f))
for row in listing:
    print("\t".join(row))
