"""Files whose header a read may take from their first bytes, or must read whole: written with
pydicom, one per case, each named <case>.dcm; prints, per case, the values pydicom reads from the
header (the pixel data left out), as JSON."""
import json
import os
import sys

import numpy as np
from pydicom import dcmread
from pydicom.uid import (CTImageStorage, DeflatedExplicitVRLittleEndian, ExplicitVRLittleEndian,
                         ImplicitVRLittleEndian, RLELossless, generate_uid)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ct_slice_attributes import fill_ct_slice  # noqa: E402
from dicom_data_set import new_data_set  # noqa: E402

folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)


def image(rows, columns, transfer_syntax):
    ds = new_data_set(CTImageStorage)
    ds.file_meta.TransferSyntaxUID = transfer_syntax
    ds.is_implicit_VR = transfer_syntax == ImplicitVRLittleEndian
    ds.Modality = "CT"
    ds.PatientName = "HEADER^READ"
    ds.PatientID = "HR001"
    ds.StudyInstanceUID = generate_uid()
    ds.SeriesInstanceUID = generate_uid()
    fill_ct_slice(ds, rows, columns, (1.5, -2.25, 30.0), (0.5, 0.5), 2.0)
    rng = np.random.default_rng(rows * 7 + columns)
    ds.PixelData = rng.integers(-1024, 3072, size=(rows, columns), dtype=np.int16).tobytes()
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
