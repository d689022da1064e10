"""Files whose header a read may take from their first bytes, or must read whole: written with
pydicom, one per case, each named <case>.dcm; prints, per case, the values pydicom reads from the
header (the pixel data left out), as JSON."""
import json
import os
import sys

import numpy as np
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import (ExplicitVRLittleEndian, ImplicitVRLittleEndian, DeflatedExplicitVRLittleEndian,
                         RLELossless, generate_uid)
from pydicom import dcmread

folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)


def image(rows, columns, transfer_syntax):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = transfer_syntax
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = "CT"
    ds.PatientName = "HEADER^READ"
    ds.PatientID = "HR001"
    ds.StudyInstanceUID = generate_uid()
    ds.SeriesInstanceUID = generate_uid()
    ds.ImagePositionPatient = [1.5, -2.25, 30.0]
    ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    ds.PixelSpacing = [0.5, 0.5]
    ds.Rows = rows
    ds.Columns = columns
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = 16
    ds.BitsStored = 12
    ds.HighBit = 11
    ds.PixelRepresentation = 0
    ds.RescaleIntercept = -1024
    ds.RescaleSlope = 1
    rng = np.random.default_rng(rows * 7 + columns)
    ds.PixelData = rng.integers(0, 4096, size=(rows, columns), dtype=np.uint16).tobytes()
    return ds


cases = {}
# Pixel data begins within the first bytes; the pixels run far past them.
cases["short_header"] = image(256, 256, ExplicitVRLittleEndian)
cases["implicit"] = image(256, 256, ImplicitVRLittleEndian)
# A header longer than the first bytes: a large private value before the pixel data, and an
# element after it that only a whole read reaches.
long_header = image(256, 256, ExplicitVRLittleEndian)
long_header.add_new(0x00290010, "LO", "HEADERREAD")
long_header.add_new(0x00291010, "OB", bytes(range(256)) * 400)
long_header.add_new(0x00291020, "LO", "AFTER THE LONG VALUE")
cases["long_header"] = long_header
# Deflated and compressed: read whole.
cases["deflated"] = image(256, 256, DeflatedExplicitVRLittleEndian)
rle = image(256, 256, ExplicitVRLittleEndian)
rle.compress(RLELossless)
cases["rle"] = rle

out = {}
for name, ds in cases.items():
    path = os.path.join(folder, name + ".dcm")
    ds.save_as(path, write_like_original=False)
    read = dcmread(path, stop_before_pixels=True)
    out[name] = {
        "path": path,
        "size": os.path.getsize(path),
        "sop": str(read.SOPInstanceUID),
        "rows": int(read.Rows),
        "position": [float(v) for v in read.ImagePositionPatient],
        "intercept": float(read.RescaleIntercept),
        "private": str(read[0x00291020].value) if (0x0029, 0x1020) in read else "",
    }

# Pixel data cut short: the header is whole, the pixels are not.
cut = os.path.join(folder, "cut_pixels.dcm")
with open(os.path.join(folder, "short_header.dcm"), "rb") as source:
    data = source.read()
with open(cut, "wb") as target:
    target.write(data[: len(data) - 20000])
read = dcmread(cut, stop_before_pixels=True)
out["cut_pixels"] = dict(out["short_header"], path=cut, size=os.path.getsize(cut))

print(json.dumps(out))
