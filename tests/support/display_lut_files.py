"""Writes 16 x 16 images of 4 x 4 uniform blocks that exercise how an image's own lookup tables and
colour make its picture: colour whose channels do not span their range (with and without a window
for grey display), palette, YBR_FULL, Modality LUT Sequences (8- and 16-bit entries, a first mapped
value, 0 entries meaning 65536), a VOI LUT Sequence, the VOI LUT Functions and Presentation LUT Shape
INVERSE, a multi-frame image whose frames carry their own VOI LUTs (voilut_frames), series of several
modalities and VOI LUT Functions shown in turn in one cell (cell_*) and MONOCHROME1. Written only
when named: each frame of voilut_frames as a single image (voilut_frame_0 .. 2), a series of three
Modality LUT slices (mlut_series_0 .. 2), and series of any single-image case's images ("<case>@<k>"
is slice k of one, 2 mm apart).
Usage: display_lut_files.py <folder> [name ...] (all single-image cases without names).

Prints one JSON object: for every case written, its path and the modality value of each block
(row by row) computed with numpy from the file as pydicom reads it, the independent read-out."""

import json
import os
import sys

import numpy as np
import pydicom
from pydicom.dataelem import DataElement
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

SIZE = 16


def blocks(values):
    """A SIZE x SIZE array (or SIZE x SIZE x 3 for colours) of 4 x 4 blocks, row by row."""
    a = np.asarray(values)
    grid = a.reshape((4, 4) + a.shape[1:])
    return np.repeat(np.repeat(grid, 4, axis=0), 4, axis=1)


def base(modality="OT"):
    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SOPClassUID = ds.file_meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID = generate_uid()
    ds.SeriesInstanceUID = generate_uid()
    ds.PatientName = "Lut^Display"
    ds.PatientID = "LUT1"
    ds.Modality = modality
    ds.SeriesNumber = 1
    ds.InstanceNumber = 1
    ds.ImagePositionPatient = [0, 0, 0]
    ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    ds.PixelSpacing = [1, 1]
    ds.Rows = SIZE
    ds.Columns = SIZE
    return ds


def grey(ds, values, bits=16, signed=False):
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = 8 if bits <= 8 else 16
    ds.BitsStored = bits
    ds.HighBit = bits - 1
    ds.PixelRepresentation = 1 if signed else 0
    dtype = {(8, False): np.uint8, (8, True): np.int8, (16, False): np.uint16, (16, True): np.int16}
    ds.PixelData = blocks(values).astype(dtype[(ds.BitsAllocated, signed)]).tobytes()


def colour(ds, rgb, photometric="RGB"):
    ds.SamplesPerPixel = 3
    ds.PhotometricInterpretation = photometric
    ds.PlanarConfiguration = 0
    ds.BitsAllocated = 8
    ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    ds.PixelData = blocks(rgb).astype(np.uint8).tobytes()


def lut_item(entries, first, bits, data, first_signed=False):
    """A lookup table item; 8-bit entries packed two to a 16-bit word, as the standard stores them."""
    item = Dataset()
    item.add(DataElement(0x00283002, "SS" if first_signed else "US", [entries % 65536, first, bits]))
    item.LUTExplanation = "test table"
    if bits == 8:
        raw = np.asarray(data, dtype=np.uint8).tobytes()
        if len(raw) % 2:
            raw += b"\0"
        item.add(DataElement(0x00283006, "OW", raw))
    elif entries > 16384:
        # Beyond what a US value's 16-bit length holds in an explicit VR file.
        item.add(DataElement(0x00283006, "OW", np.asarray(data, dtype="<u2").tobytes()))
    else:
        item.add(DataElement(0x00283006, "US", [int(v) for v in data]))
    return item


def apply_lut(stored, first, data):
    index = np.clip(np.asarray(stored, dtype=np.int64) - first, 0, len(data) - 1)
    return np.asarray(data, dtype=np.float64)[index]


STORED = [0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 120, 140, 160, 200, 255]
COLOURS = [(120, 128, 128), (63, 87, 176), (10, 20, 30), (200, 100, 50), (0, 0, 0), (255, 255, 255),
           (40, 40, 40), (100, 0, 100), (0, 90, 0), (30, 60, 90), (128, 64, 32), (5, 250, 5),
           (90, 90, 10), (11, 22, 33), (60, 60, 60), (100, 100, 100)]


def case_rgb_no_window(ds):
    colour(ds, COLOURS)


def case_rgb_with_window(ds):
    colour(ds, COLOURS)
    ds.WindowCenter = 40
    ds.WindowWidth = 80


def case_ybr_full(ds):
    # Full-range YCbCr of a few colours (the standard's equations), every sample inside 0..255.
    rgb = np.asarray(COLOURS, dtype=np.float64)
    y = 0.299 * rgb[:, 0] + 0.587 * rgb[:, 1] + 0.114 * rgb[:, 2]
    cb = -0.168736 * rgb[:, 0] - 0.331264 * rgb[:, 1] + 0.5 * rgb[:, 2] + 128
    cr = 0.5 * rgb[:, 0] - 0.418688 * rgb[:, 1] - 0.081312 * rgb[:, 2] + 128
    colour(ds, np.clip(np.rint(np.stack([y, cb, cr], axis=1)), 0, 255), "YBR_FULL")
    ds.WindowCenter = 20
    ds.WindowWidth = 40


def case_palette(ds):
    # 8-bit indices into 16-bit tables that span only 0..100 of 255.
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "PALETTE COLOR"
    ds.BitsAllocated = 8
    ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    ds.PixelData = blocks(STORED).astype(np.uint8).tobytes()
    ramp = np.arange(256)
    for tag, data in ((0x1201, ramp * 100 // 255), (0x1202, (255 - ramp) * 100 // 255), (0x1203, ramp % 101)):
        ds.add(DataElement(0x00280000 | (tag - 0x100), "US", [256, 0, 16]))
        ds.add(DataElement(0x00280000 | tag, "OW", (np.asarray(data) * 257).astype("<u2").tobytes()))


def mlut16_data():
    i = np.arange(300)
    return (i * i // 30 + 1000) % 4000


def case_mlut16(ds):
    grey(ds, [0, 5, 17, 40, 60, 80, 99, 120, 150, 180, 200, 230, 260, 299, 350, 1000], bits=12)
    ds.ModalityLUTSequence = Sequence([lut_item(300, 0, 16, mlut16_data())])
    ds.ModalityLUTSequence[0].ModalityLUTType = "US"
    ds.WindowCenter = 2000
    ds.WindowWidth = 3000


def mlut8_data():
    return (np.arange(200) * 7) % 256


def case_mlut8(ds):
    # 8-bit entries, a first mapped value of 20 (lower values take the first entry).
    grey(ds, [0, 20, 21, 30, 45, 60, 75, 90, 105, 120, 135, 150, 165, 180, 219, 255], bits=8)
    ds.ModalityLUTSequence = Sequence([lut_item(200, 20, 8, mlut8_data())])
    ds.ModalityLUTSequence[0].ModalityLUTType = "US"


def mlut_signed_data():
    return np.arange(400) * 3 + 100


def case_mlut_signed(ds):
    # Signed pixels, a negative first mapped value.
    grey(ds, [-200, -100, -99, -50, -1, 0, 1, 50, 100, 150, 200, 250, 290, 299, 300, 500], bits=16, signed=True)
    ds.ModalityLUTSequence = Sequence([lut_item(400, -100, 16, mlut_signed_data(), first_signed=True)])
    ds.ModalityLUTSequence[0].ModalityLUTType = "US"
    ds.WindowCenter = 600
    ds.WindowWidth = 1000


def mlut_65536_data():
    return (np.arange(65536) // 16) % 4096


def case_mlut_65536(ds):
    # Number of entries 0: 65536 entries.
    grey(ds, [0, 16, 160, 1600, 16000, 20000, 30000, 40000, 50000, 60000, 65535, 100, 1000, 10000, 33333, 44444],
         bits=16)
    ds.ModalityLUTSequence = Sequence([lut_item(65536, 0, 16, mlut_65536_data())])
    ds.ModalityLUTSequence[0].ModalityLUTType = "US"
    ds.WindowCenter = 2048
    ds.WindowWidth = 4096


def case_mlut_damaged(ds):
    # Data shorter than the descriptor's entries: the table cannot be used.
    case_mlut16(ds)
    ds.ModalityLUTSequence = Sequence([lut_item(300, 0, 16, mlut16_data()[:100])])
    ds.RescaleSlope = 1
    ds.RescaleIntercept = 0


def case_voilut(ds):
    # No window: the VOI LUT gives the picture; 16-bit entries spanning only part of their range.
    grey(ds, [0, 50, 100, 150, 200, 250, 300, 350, 400, 450, 500, 600, 700, 800, 1023, 2000], bits=12)
    data = (np.sqrt(np.arange(1024) / 1023.0) * 40000).astype(np.int64)
    ds.VOILUTSequence = Sequence([lut_item(1024, 0, 16, data)])


def case_voilut_damaged(ds):
    # No window, and a VOI LUT whose data is shorter than its descriptor says: not used.
    case_voilut(ds)
    item = ds.VOILUTSequence[0]
    item.LUTData = [int(v) for v in item.LUTData[:300]]


def case_voilut_8bit(ds):
    grey(ds, [0, 50, 100, 150, 200, 250, 300, 350, 400, 450, 500, 600, 700, 800, 1023, 2000], bits=12)
    data = (np.arange(512) // 2) % 256
    ds.VOILUTSequence = Sequence([lut_item(512, 100, 8, data)])


VOILUT_BLOCKS = [0, 50, 100, 150, 200, 250, 300, 350, 400, 450, 500, 600, 700, 800, 1023, 2000]


def frame_voi_luts():
    """The VOI LUT of each frame of voilut_frames: 16-bit entries, 8-bit entries, a falling table."""
    return [lut_item(1024, 0, 16, (np.sqrt(np.arange(1024) / 1023.0) * 40000).astype(np.int64)),
            lut_item(512, 100, 8, (np.arange(512) // 2) % 256),
            lut_item(700, 200, 16, 4000 - np.arange(700) * 5)]


def case_voilut_frames(ds):
    # An enhanced multi-frame image without a window whose frames each carry their own VOI LUT
    # (Frame VOI LUT Sequence holding a VOI LUT Sequence), 2 mm apart.
    ds.file_meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.12.1.1"  # Enhanced XA
    ds.SOPClassUID = ds.file_meta.MediaStorageSOPClassUID
    for keyword in ("ImagePositionPatient", "ImageOrientationPatient", "PixelSpacing"):
        delattr(ds, keyword)
    frames = frame_voi_luts()
    grey(ds, VOILUT_BLOCKS, bits=12)
    ds.NumberOfFrames = len(frames)
    ds.PixelData = ds.PixelData * len(frames)
    shared = Dataset()
    measures = Dataset()
    measures.PixelSpacing = [1, 1]
    measures.SliceThickness = 2
    shared.PixelMeasuresSequence = Sequence([measures])
    orientation = Dataset()
    orientation.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    shared.PlaneOrientationSequence = Sequence([orientation])
    ds.SharedFunctionalGroupsSequence = Sequence([shared])
    per_frame = []
    for k, table in enumerate(frames):
        group = Dataset()
        position = Dataset()
        position.ImagePositionPatient = [0, 0, 2 * k]
        group.PlanePositionSequence = Sequence([position])
        voi = Dataset()
        voi.VOILUTSequence = Sequence([table])
        group.FrameVOILUTSequence = Sequence([voi])
        per_frame.append(group)
    ds.PerFrameFunctionalGroupsSequence = Sequence(per_frame)


def frame_reference(k):
    """Frame k of voilut_frames as a single image with the frame's table at the top level."""
    def write(ds):
        grey(ds, VOILUT_BLOCKS, bits=12)
        ds.VOILUTSequence = Sequence([frame_voi_luts()[k]])
    return write


def sigmoid_grey(ds, center, width, function):
    grey(ds, [0, 100, 200, 300, 400, 450, 480, 500, 520, 550, 600, 700, 800, 900, 1000, 4095], bits=12)
    ds.WindowCenter = center
    ds.WindowWidth = width
    ds.VOILUTFunction = function


def case_sigmoid_wide(ds):
    sigmoid_grey(ds, 500, 400, "SIGMOID")


def case_sigmoid_narrow(ds):
    sigmoid_grey(ds, 480, 40, "SIGMOID")


def case_linear_exact_narrow(ds):
    sigmoid_grey(ds, 500, 2, "LINEAR_EXACT")


def case_linear_exact_wide(ds):
    sigmoid_grey(ds, 500.5, 301, "LINEAR_EXACT")


def case_inverse(ds):
    sigmoid_grey(ds, 500, 600, "LINEAR")
    ds.PresentationLUTShape = "INVERSE"


def case_inverse_monochrome1(ds):
    # MONOCHROME1 says INVERSE already: shown inverted once.
    sigmoid_grey(ds, 500, 600, "LINEAR")
    ds.PhotometricInterpretation = "MONOCHROME1"
    ds.PresentationLUTShape = "INVERSE"


# Series of several modalities shown one after another in one cell (cell_*): each draws with its own
# window and VOI LUT Function, whatever was shown before it.
CT_HU = [-1000, -500, -200, -100, -50, 0, 20, 40, 60, 80, 100, 150, 200, 240, 300, 1000]


def windowed_grey(ds, modality, values, centre, width, bits=12, signed=False):
    ds.Modality = modality
    grey(ds, values, bits=bits, signed=signed)
    ds.WindowCenter = centre
    ds.WindowWidth = width


def case_cell_mr(ds):
    windowed_grey(ds, "MR", [0, 100, 200, 300, 400, 500, 550, 600, 650, 700, 800, 900, 1000, 1100, 1500, 4095],
                  600, 1200)
    ds.VOILUTFunction = "LINEAR"


def case_cell_ct(ds):
    windowed_grey(ds, "CT", [v + 1024 for v in CT_HU], 40, 400, bits=16, signed=True)
    ds.RescaleIntercept = -1024
    ds.RescaleSlope = 1


def case_cell_ct_sigmoid(ds):
    case_cell_ct(ds)
    ds.VOILUTFunction = "SIGMOID"


def case_cell_pt(ds):
    # Counts, not activity: no SUV, the file's window over slope x stored value.
    windowed_grey(ds, "PT", [0, 100, 200, 400, 600, 800, 1000, 1200, 1400, 1600, 1800, 2000, 2400, 3000, 4000, 6000],
                  2500, 5000, bits=16)
    ds.RescaleSlope = 2.5
    ds.RescaleIntercept = 0
    ds.Units = "CNTS"


def case_cell_frames(ds):
    # A multi-frame image of three frames with values of their own and one window.
    ds.file_meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7.3"  # Multi-frame Grayscale Word SC
    ds.SOPClassUID = ds.file_meta.MediaStorageSOPClassUID
    values = [0, 50, 100, 150, 200, 250, 300, 350, 400, 450, 500, 550, 600, 700, 800, 1000]
    windowed_grey(ds, "OT", values, 400, 800)
    ds.NumberOfFrames = 3
    ds.PixelData = b"".join(blocks([v + 150 * k for v in values]).astype(np.uint16).tobytes() for k in range(3))


def case_mono1_linear(ds):
    # MONOCHROME1 with a plain window: the series the MPR view shows inverted.
    windowed_grey(ds, "CR", [0, 200, 400, 600, 800, 900, 950, 1000, 1050, 1100, 1200, 1400, 1600, 2000, 3000, 4095],
                  1000, 2000)
    ds.PhotometricInterpretation = "MONOCHROME1"


def case_cell_cr_mono1_sigmoid(ds):
    case_mono1_linear(ds)
    ds.VOILUTFunction = "SIGMOID"


def series_slice(k):
    """Slice k of a series of Modality LUT images 2 mm apart, each with its own stored values."""
    def write(ds):
        case_mlut16(ds)
        ds.ImagePositionPatient = [0, 0, 2 * k]
        ds.SeriesInstanceUID = "1.2.826.0.1.3680043.8.498.99.1"
        ds.StudyInstanceUID = "1.2.826.0.1.3680043.8.498.99"  # one series is of one study
        ds.InstanceNumber = k + 1
        ds.PixelData = blocks([(v + 37 * k) % 300 for v in range(0, 320, 20)]).astype(np.uint16).tobytes()
    return write


def slice_of_case_series(case, k):
    """Slice k of a series of a single-image case's images, 2 mm apart, all alike."""
    def write(ds):
        CASES[case](ds)
        ds.ImagePositionPatient = [0, 0, 2 * k]
        ds.SeriesInstanceUID = generate_uid(entropy_srcs=["display_lut_files", case])
        ds.StudyInstanceUID = generate_uid(entropy_srcs=["display_lut_files", case, "study"])
        ds.InstanceNumber = k + 1
    return write


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}
SERIES = {"mlut_series_%d" % k: series_slice(k) for k in range(3)}
SERIES.update({"voilut_frame_%d" % k: frame_reference(k) for k in range(3)})


def writer(name):
    """A case by its name; "<case>@<k>" is slice k of a series of that case's images."""
    if "@" in name:
        case, k = name.split("@")
        return slice_of_case_series(case, int(k))
    return CASES.get(name) or SERIES[name]


def modality_values(ds):
    """The modality value of each block, from the file as pydicom reads it."""
    if int(ds.SamplesPerPixel) != 1 or ds.PhotometricInterpretation == "PALETTE COLOR":
        return []
    pixels = ds.pixel_array.astype(np.int64)
    if pixels.ndim == 3:
        pixels = pixels[0]  # the first frame's
    stored = pixels[2::4, 2::4].reshape(-1)
    if "ModalityLUTSequence" in ds:
        item = ds.ModalityLUTSequence[0]
        entries, first, bits = [int(v) for v in item.LUTDescriptor]
        entries = entries or 65536
        raw = item[0x00283006].value
        if isinstance(raw, bytes):
            data = np.frombuffer(raw, dtype=np.uint8 if bits == 8 else "<u2")
        else:
            data = np.asarray(raw if isinstance(raw, (list, pydicom.multival.MultiValue)) else [raw])
        if len(data) >= entries:
            return [float(v) for v in apply_lut(stored, first, data[:entries])]
    slope = float(ds.get("RescaleSlope", 1))
    intercept = float(ds.get("RescaleIntercept", 0))
    return [float(v) * slope + intercept for v in stored]


def main():
    folder = sys.argv[1]
    names = sys.argv[2:] or sorted(CASES)
    out = {}
    for name in names:
        ds = base()
        writer(name)(ds)
        path = os.path.join(folder, name.replace("@", "_slice") + ".dcm")
        ds.save_as(path, write_like_original=False)
        out[name] = {"path": path, "modality": modality_values(pydicom.dcmread(path))}
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
