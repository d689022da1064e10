"""Writes files that dcmtk and pydicom read (with a warning at most) but GDCM 3.0 either aborts on
or is not given as they stand. Usage: peer_read_files.py OUT.

- "odd_*": CT slices with a value of odd length inside a sequence item (LUT Data of 5 bytes in a
  Modality or VOI LUT Sequence item, a 1-byte IS in a Referenced Image Sequence item, nested
  items, implicit VR, explicit VR big endian, an item of two odd values), sequences and items of
  defined and of undefined length; the byte edits are made here, since pydicom pads what it writes. "oddun_*": the same in
  a private sequence stored as UN. "oddrefused_*": an odd text whose pad would not fit its length, an odd value in a deflated data
  set.
- "nogl_*": CT slices whose file meta information has no group length, as pydicom 2's save_as
  writes it (explicit and implicit little endian, explicit big endian).
- "emptymacro_*": enhanced MR of 5 frames, each frame with its own window, where one functional
  group macro is an empty sequence (Frame VOI LUT of frame 2, Plane Position of frame 2, Pixel
  Measures of frame 1, Frame Content of frame 3).
- "seqlength_*": CT slices with a Referenced Image Sequence of two items whose explicit length is 1,
  2 or 3 bytes short of its items, or 1 or 2 bytes longer (implicit VR, explicit VR little and big
  endian; nested in a Referenced Series item; items of undefined length).
- "unsequence_*": CT slices with a private sequence stored as UN in little and big endian: of
  undefined length (one item, two, none, nested, an odd value, an odd value nested in items of
  defined length) and of defined length with a nested sequence.
- "nogeometry_*": enhanced CT of 4 frames, each with its Plane Position, whose orientation is
  nowhere (no shared functional groups, an empty or itemless Plane Orientation Sequence, an Image
  Orientation (Patient) without a value, an empty shared item, empty per-frame macros; implicit VR
  and big endian too).

Prints one JSON line per file with pydicom's reading (where pydicom misreads the file, what was
written): the stored pixel values of every frame, the file's SOP Instance UID, and for odd_* the odd
value as pydicom reads it (bytes as hex).
"""
import io
import json
import os
import struct
import sys
import warnings
import zlib

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import generate_uid

from ct_slice_attributes import fill_ct_slice

warnings.simplefilter("ignore")
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
study = generate_uid()
series = generate_uid()
LONG_VRS = ("OB", "OW", "OF", "OD", "OL", "SQ", "UN", "UT", "UC", "UR")
ORDER = "<"  # of the data set's binary numbers, item tags and lengths: ">" in explicit VR big endian
number = 0


def instance(sop_class, modality, series_uid, series_number, instance_number):
    """A new instance of the study, numbered in the order written."""
    global number
    number += 1
    ds = Dataset()
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = generate_uid()
    ds.StudyInstanceUID = study
    ds.SeriesInstanceUID = series_uid
    ds.Modality = modality
    ds.PatientName = "Peer^Read"
    ds.PatientID = "PEER1"
    ds.SeriesNumber = series_number
    ds.InstanceNumber = instance_number or number
    return ds


def with_meta(ds, implicit, little):
    """The data set with file meta information naming its encoding."""
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = ds.SOPClassUID
    meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    meta.TransferSyntaxUID = ("1.2.840.10008.1.2" if implicit
                              else "1.2.840.10008.1.2.1" if little else "1.2.840.10008.1.2.2")
    ds.file_meta = meta
    ds.is_implicit_VR = implicit
    ds.is_little_endian = little
    return ds


def ct_slice(implicit=False, little=True):
    ds = instance("1.2.840.10008.5.1.4.1.1.2", "CT", series, 3, None)
    fill_ct_slice(ds, 5, 6, [0, 0, number], [0.7, 0.7], 1)
    values = (np.arange(30, dtype=np.int32) * (31 + number) - 400).astype(np.int16)
    ds.PixelData = values.astype("<i2" if little else ">i2").tobytes()
    return with_meta(ds, implicit, little)


def element(group, elem, vr, value, implicit):
    if implicit:
        return struct.pack(ORDER + "HHI", group, elem, len(value)) + value
    if vr in LONG_VRS:
        return struct.pack(ORDER + "HH2sHI", group, elem, vr.encode(), 0, len(value)) + value
    return struct.pack(ORDER + "HH2sH", group, elem, vr.encode(), len(value)) + value


def item(body, defined):
    if defined:
        return struct.pack(ORDER + "HHI", 0xFFFE, 0xE000, len(body)) + body
    return struct.pack(ORDER + "HHI", 0xFFFE, 0xE000, 0xFFFFFFFF) + body + struct.pack(ORDER + "HHI", 0xFFFE, 0xE00D, 0)


def sequence(group, elem, items, defined, implicit):
    body = b"".join(items)
    length = len(body) if defined else 0xFFFFFFFF
    tail = b"" if defined else struct.pack(ORDER + "HHI", 0xFFFE, 0xE0DD, 0)
    if implicit:
        return struct.pack(ORDER + "HHI", group, elem, length) + body + tail
    return struct.pack(ORDER + "HH2sHI", group, elem, b"SQ", 0, length) + body + tail


def with_element(raw, tag, blob, implicit):
    """The file with blob put among the top-level elements in tag order (pydicom wrote the file
    with a group length, explicit VR little endian file meta, and no sequences)."""
    pos = 144 + struct.unpack_from("<I", raw, 140)[0]
    while pos < len(raw):
        group, elem = struct.unpack_from(ORDER + "HH", raw, pos)
        if (group << 16 | elem) > tag:
            break
        if implicit:
            pos += 8 + struct.unpack_from(ORDER + "I", raw, pos + 4)[0]
        elif raw[pos + 4:pos + 6].decode() in LONG_VRS:
            pos += 12 + struct.unpack_from(ORDER + "I", raw, pos + 8)[0]
        else:
            pos += 8 + struct.unpack_from(ORDER + "H", raw, pos + 6)[0]
    return raw[:pos] + blob + raw[pos:]


def frames_of(read):
    pixels = read.pixel_array
    if int(getattr(read, "NumberOfFrames", 1) or 1) == 1:
        pixels = pixels[np.newaxis]
    return [[int(v) for v in frame.ravel()] for frame in pixels]


def report(path, name, kind, extra=None, written=None):
    """pydicom's reading of the file; where pydicom misreads it, the SOP Instance UID and samples
    written (`written`, a data set)."""
    read = written or pydicom.dcmread(path, force=True)  # a file without a preamble needs force
    line = {"path": path, "name": name, "kind": kind, "sopInstanceUid": str(read.SOPInstanceUID),
            "frames": frames_of(read)}
    line.update(extra or {})
    print(json.dumps(line))


def odd_file(name, tag, make_blob, implicit, find, kind="odd", little=True):
    global ORDER
    ds = ct_slice(implicit, little)
    stream = io.BytesIO()
    ds.save_as(stream, write_like_original=False)
    ORDER = "<" if little else ">"
    raw = with_element(stream.getvalue(), tag, make_blob(implicit), implicit)
    ORDER = "<"
    path = os.path.join(out, name + ".dcm")
    with open(path, "wb") as f:
        f.write(raw)
    value = find(pydicom.dcmread(path))
    path_tags = ["%08X" % t for t in find.path]
    report(path, name, kind, {"oddValue": (value if isinstance(value, bytes) else str(value).encode()).hex(),
                              "oddPath": path_tags})


def at(*tags):
    """The value of the element at the end of a path of sequence tags, in item 1 of each."""
    def find(read):
        ds = read
        for tag in tags[:-1]:
            ds = ds[tag].value[0]
        return ds[tags[-1]].value
    find.path = tags
    return find


def lut_item(defined, implicit):
    body = (element(0x0028, 0x3002, "US", struct.pack(ORDER + "3H", 3, 0, 16), implicit)
            + element(0x0028, 0x3006, "OW", b"\x01\x00\x02\x00\x03", implicit))
    return item(body, defined)


for defined in (True, False):
    form = "defined" if defined else "undefined"
    odd_file("odd_modality_lut_" + form, 0x00283000,
             lambda i, d=defined: sequence(0x0028, 0x3000, [lut_item(d, i)], d, i), False,
             at(0x00283000, 0x00283006))
    odd_file("odd_voi_lut_" + form, 0x00283010,
             lambda i, d=defined: sequence(0x0028, 0x3010, [lut_item(d, i)], d, i), False,
             at(0x00283010, 0x00283006))
    reference = lambda i, d: item(element(0x0008, 0x1150, "UI", b"1.2.840.10008.5.1.4.1.1.2\0", i)
                                  + element(0x0008, 0x1155, "UI", b"1.2.3.4\0", i)
                                  + element(0x0008, 0x1160, "IS", b"1", i), d)
    odd_file("odd_referenced_image_" + form, 0x00081140,
             lambda i, d=defined: sequence(0x0008, 0x1140, [reference(i, d)], d, i), False,
             at(0x00081140, 0x00081160))
    odd_file("odd_referenced_image_big_" + form, 0x00081140,
             lambda i, d=defined: sequence(0x0008, 0x1140, [reference(i, d)], d, i), False,
             at(0x00081140, 0x00081160), little=False)
    odd_file("odd_voi_lut_big_" + form, 0x00283010,
             lambda i, d=defined: sequence(0x0028, 0x3010, [lut_item(d, i)], d, i), False,
             at(0x00283010, 0x00283006), little=False)
    odd_file("odd_referenced_image_implicit_" + form, 0x00081140,
             lambda i, d=defined: sequence(0x0008, 0x1140, [reference(i, d)], d, i), True,
             at(0x00081140, 0x00081160))
    # A referenced series item holding a referenced image sequence whose item holds the odd value.
    odd_file("odd_nested_" + form, 0x00081115,
             lambda i, d=defined: sequence(0x0008, 0x1115, [item(
                 sequence(0x0008, 0x1140, [reference(i, d)], d, i)
                 + element(0x0020, 0x000E, "UI", b"1.2.3.5\0", i), d)], d, i), False,
             at(0x00081115, 0x00081140, 0x00081160))
    # Two odd values whose lengths add up to an even item length.
    odd_file("odd_two_values_" + form, 0x00081140,
             lambda i, d=defined: sequence(0x0008, 0x1140, [item(
                 element(0x0008, 0x1155, "UI", b"1.2.3", i) + element(0x0008, 0x1160, "IS", b"7", i), d)], d, i),
             False, at(0x00081140, 0x00081160))

# A private sequence stored as UN of undefined length (its items in implicit VR), an item of it
# holding an odd value; pydicom keeps such a value as bytes.
for defined in (True, False):
    ds = ct_slice()
    stream = io.BytesIO()
    ds.save_as(stream, write_like_original=False)
    body = item(element(0x0008, 0x1160, "IS", b"1", True), defined)
    private = (element(0x0009, 0x0010, "LO", b"VELMORA ", False)
               + struct.pack("<HH2sHI", 0x0009, 0x1010, b"UN", 0, 0xFFFFFFFF) + body
               + struct.pack("<HHI", 0xFFFE, 0xE0DD, 0))
    name = "oddun_private_%s" % ("defined" if defined else "undefined")
    path = os.path.join(out, name + ".dcm")
    with open(path, "wb") as f:
        f.write(with_element(stream.getvalue(), 0x00090010, private, False))
    report(path, name, "oddun")

# An odd value whose pad would not fit its 16-bit length field, and one in a deflated data set
# (not rewritten): refused, with the reason.
odd_file("oddrefused_long_text", 0x00081140,
         lambda i: sequence(0x0008, 0x1140, [item(element(0x0020, 0x4000, "LT", b"x" * 65535, i), True)], True, i),
         False, at(0x00081140, 0x00204000), kind="oddrefused")
with open(os.path.join(out, "odd_referenced_image_defined.dcm"), "rb") as f:
    plain = f.read()
meta_end = 144 + struct.unpack_from("<I", plain, 140)[0]
deflate = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
deflated_set = deflate.compress(plain[meta_end:]) + deflate.flush()
meta = pydicom.dcmread(io.BytesIO(plain)).file_meta
meta.TransferSyntaxUID = "1.2.840.10008.1.2.1.99"
stream = io.BytesIO()
pydicom.filewriter.write_file_meta_info(pydicom.filebase.DicomFileLike(stream), meta, enforce_standard=True)
path = os.path.join(out, "oddrefused_deflated.dcm")
with open(path, "wb") as f:
    f.write(b"\0" * 128 + b"DICM" + stream.getvalue() + deflated_set)
report(path, "oddrefused_deflated", "oddrefused")

# File meta information without its group length, as pydicom 2's save_as leaves it: behind a
# preamble when the data set has one, else at the file's start.
for encoding, implicit, little, preamble in (("explicit", False, True, True), ("implicit", True, True, True),
                                             ("big", False, False, True), ("explicit_no_preamble", False, True, False)):
    ds = ct_slice(implicit, little)
    ds.preamble = b"\0" * 128 if preamble else None
    path = os.path.join(out, "nogl_%s.dcm" % encoding)
    ds.save_as(path)
    with open(path, "rb") as f:
        raw = f.read()
    meta = 132 if preamble else 0
    assert raw[meta:meta + 2] == b"\x02\x00" and raw[meta + 2:meta + 4] != b"\x00\x00"
    assert preamble == (raw[128:132] == b"DICM")
    report(path, "nogl_" + encoding, "nogl")


def enhanced(sop_class, modality, series_number, frames, bits_stored, signed):
    """A new enhanced multi-frame instance of 4 x 5 samples of 16 bits, and a Pixel Measures item."""
    ds = instance(sop_class, modality, generate_uid(), series_number, 1)
    ds.Rows = 4
    ds.Columns = 5
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = 16
    ds.BitsStored = bits_stored
    ds.HighBit = bits_stored - 1
    ds.PixelRepresentation = 1 if signed else 0
    ds.NumberOfFrames = frames
    measures = Dataset()
    measures.PixelSpacing = [0.5, 0.5]
    measures.SliceThickness = 1
    return ds, measures


def save(ds, name, implicit=False, little=True):
    """Writes the data set behind file meta information naming its encoding; returns the path."""
    path = os.path.join(out, name + ".dcm")
    with_meta(ds, implicit, little).save_as(path, write_like_original=False)
    return path


def enhanced_mr(name, empty_macro, frame):
    ds, measures = enhanced("1.2.840.10008.5.1.4.1.1.4.1", "MR", 11 + number, 5, 12, False)
    ds.WindowCenter = 2000
    ds.WindowWidth = 4000
    shared = Dataset()
    shared.PixelMeasuresSequence = Sequence([measures])
    orientation = Dataset()
    orientation.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    shared.PlaneOrientationSequence = Sequence([orientation])
    ds.SharedFunctionalGroupsSequence = Sequence([shared])
    frames = []
    for f in range(5):
        group = Dataset()
        content = Dataset()
        content.InStackPositionNumber = f + 1
        group.FrameContentSequence = Sequence([content])
        position = Dataset()
        position.ImagePositionPatient = [0, 0, 2 * f]
        group.PlanePositionSequence = Sequence([position])
        voi = Dataset()
        voi.WindowCenter = 100 * (f + 1)
        voi.WindowWidth = 50 * (f + 1)
        group.FrameVOILUTSequence = Sequence([voi])
        if f == 0:
            group.PixelMeasuresSequence = Sequence([measures])
        frames.append(group)
    setattr(frames[frame - 1], empty_macro, Sequence([]))
    ds.PerFrameFunctionalGroupsSequence = Sequence(frames)
    ds.PixelData = ((np.arange(100, dtype=np.uint32) * 37) % 4096).astype("<u2").tobytes()
    path = save(ds, name)
    report(path, name, "emptymacro", {"emptyMacro": empty_macro, "emptyFrame": frame})


enhanced_mr("emptymacro_voi_frame2", "FrameVOILUTSequence", 2)
enhanced_mr("emptymacro_position_frame2", "PlanePositionSequence", 2)
enhanced_mr("emptymacro_measures_frame1", "PixelMeasuresSequence", 1)
enhanced_mr("emptymacro_content_frame3", "FrameContentSequence", 3)


def short_sequence(name, implicit, little, short_by, nest=False, undefined_items=False):
    """A Referenced Image Sequence whose explicit length misses its items by short_by bytes (a
    negative short_by: longer than its items), optionally inside a referenced series item."""
    global ORDER
    ds = ct_slice(implicit, little)
    stream = io.BytesIO()
    ds.save_as(stream, write_like_original=False)
    ORDER = "<" if little else ">"
    reference = item(element(0x0008, 0x1150, "UI", b"1.2.840.10008.5.1.4.1.1.2\0", implicit)
                     + element(0x0008, 0x1155, "UI", b"1.2.3.4\0", implicit), not undefined_items)
    blob = sequence(0x0008, 0x1140, [reference, reference], True, implicit)
    at_length = 4 if implicit else 8
    length = struct.unpack_from(ORDER + "I", blob, at_length)[0]
    blob = blob[:at_length] + struct.pack(ORDER + "I", length - short_by) + blob[at_length + 4:]
    tag = 0x00081140
    if nest:
        blob = sequence(0x0008, 0x1115, [item(blob + element(0x0020, 0x000E, "UI", b"1.2.3.5\0", implicit), True)],
                        True, implicit)
        tag = 0x00081115
    raw = with_element(stream.getvalue(), tag, blob, implicit)
    ORDER = "<"
    path = os.path.join(out, name + ".dcm")
    with open(path, "wb") as f:
        f.write(raw)
    # pydicom reads on from the sequence's length, into the last item: the samples written stand in.
    report(path, name, "seqlength", {"shortBy": short_by}, written=ds)


for encoding, implicit, little in (("implicit", True, True), ("explicit", False, True), ("big", False, False)):
    for short_by in (1, 2, 3, -1, -2):
        short_sequence("seqlength_%s_%s%d" % (encoding, "short" if short_by > 0 else "long", abs(short_by)),
                       implicit, little, short_by)
short_sequence("seqlength_explicit_nested_short1", False, True, 1, nest=True)
short_sequence("seqlength_big_nested_short1", False, False, 1, nest=True)
short_sequence("seqlength_explicit_undefined_items_short1", False, True, 1, undefined_items=True)


def un_sequence_file(name, little, items, defined_items=False, nested=False, defined=False):
    """A private sequence stored as UN, of undefined length unless `defined` (its items in implicit
    VR little endian, as the standard writes them whatever the file's encoding)."""
    ds = ct_slice(False, little)
    stream = io.BytesIO()
    ds.save_as(stream, write_like_original=False)
    order = "<" if little else ">"
    global ORDER
    ORDER = "<"
    bodies = []
    for value in items:
        body = element(0x0008, 0x1160, "IS", value, True)
        if nested:
            body = sequence(0x0008, 0x1140, [item(body, defined_items)], False, True)
        bodies.append(item(body, defined_items))
    ORDER = order
    body = b"".join(bodies)
    private = (element(0x0009, 0x0010, "LO", b"VELMORA ", False)
               + struct.pack(order + "HH2sHI", 0x0009, 0x1010, b"UN", 0, len(body) if defined else 0xFFFFFFFF) + body
               + (b"" if defined else struct.pack("<HHI", 0xFFFE, 0xE0DD, 0)))
    raw = with_element(stream.getvalue(), 0x00090010, private, False)
    ORDER = "<"
    path = os.path.join(out, name + ".dcm")
    with open(path, "wb") as f:
        f.write(raw)
    # pydicom reads such items in big endian: the samples written stand in.
    report(path, name, "unsequence", written=None if little else ds)


for little in (True, False):
    order = "little" if little else "big"
    un_sequence_file("unsequence_%s_plain" % order, little, [b"12"])
    un_sequence_file("unsequence_%s_two_items" % order, little, [b"12", b"34"], defined_items=True)
    un_sequence_file("unsequence_%s_empty" % order, little, [])
    un_sequence_file("unsequence_%s_nested" % order, little, [b"12"], nested=True)
    un_sequence_file("unsequence_%s_odd" % order, little, [b"1"])
    un_sequence_file("unsequence_%s_odd_nested_defined" % order, little, [b"1"], defined_items=True, nested=True)
    un_sequence_file("unsequence_%s_nested_of_defined_length" % order, little, [b"12"], nested=True, defined=True)


def enhanced_ct_without_orientation(name, variant, implicit=False, little=True):
    """An enhanced CT of 4 frames, each with its Plane Position, whose orientation is nowhere: the
    Shared Functional Groups Sequence missing, or its Plane Orientation Sequence empty, holding an
    empty item, or an Image Orientation (Patient) without a value, or the per-frame ones empty."""
    ds, measures = enhanced("1.2.840.10008.5.1.4.1.1.2.1", "CT", 31 + number, 4, 16, True)
    ds.FrameOfReferenceUID = generate_uid()
    shared = Dataset()
    shared.PixelMeasuresSequence = Sequence([measures])
    if variant == "orientation_empty":
        shared.PlaneOrientationSequence = Sequence([])
    elif variant == "orientation_empty_item":
        shared.PlaneOrientationSequence = Sequence([Dataset()])
    elif variant == "orientation_no_value":
        orientation = Dataset()
        orientation.ImageOrientationPatient = None
        shared.PlaneOrientationSequence = Sequence([orientation])
    frames = []
    for f in range(4):
        group = Dataset()
        position = Dataset()
        position.ImagePositionPatient = [0, 0, 2 * f]
        group.PlanePositionSequence = Sequence([position])
        if variant in ("no_shared", "shared_empty_item"):
            group.PixelMeasuresSequence = Sequence([measures])
        if variant == "per_frame_empty_items":
            group.PlaneOrientationSequence = Sequence([Dataset()])
        frames.append(group)
    if variant == "shared_empty_item":
        ds.SharedFunctionalGroupsSequence = Sequence([Dataset()])
    elif variant != "no_shared":
        ds.SharedFunctionalGroupsSequence = Sequence([shared])
    ds.PerFrameFunctionalGroupsSequence = Sequence(frames)
    ds.PixelData = (np.arange(80, dtype=np.int32) * (13 + number) - 300).astype("<i2" if little else ">i2").tobytes()
    path = save(ds, name, implicit, little)
    report(path, name, "nogeometry", {"variant": variant})


for variant in ("no_shared", "orientation_empty", "orientation_empty_item", "orientation_no_value",
                "shared_empty_item", "per_frame_empty_items"):
    enhanced_ct_without_orientation("nogeometry_" + variant, variant)
enhanced_ct_without_orientation("nogeometry_orientation_empty_item_implicit", "orientation_empty_item", implicit=True)
enhanced_ct_without_orientation("nogeometry_no_shared_big", "no_shared", little=False)
