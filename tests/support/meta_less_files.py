"""Writes CT slices stored without file meta information, as old discs and modalities leave
them: a data set alone, a data set behind a preamble without "DICM", and one behind "DICM" without
group 0002, each in implicit little endian, explicit little endian and explicit big endian.
Usage: meta_less_files.py OUT.

Prints one JSON line per file with pydicom's reading of its data set (dcmread with force=True; the
transfer syntax is the one pydicom tells from the data set's first element).
"""
import io
import json
import os
import sys
import warnings

import numpy as np
import pydicom
from pydicom.dataset import Dataset
from pydicom.uid import generate_uid

from ct_slice_attributes import fill_ct_slice

warnings.simplefilter("ignore")  # pydicom warns about files without meta information
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
study = generate_uid()
series = generate_uid()

ENCODINGS = [("implicit", True, True), ("explicit", False, True), ("big", False, False)]
WRAPPINGS = [
    ("alone", b""),
    ("preamble", b"\0" * 128),         # a preamble and no "DICM": dcmtk reads the zeros as elements
    ("textpreamble", b"VELMORA " * 16),  # a preamble that holds something else
    ("dicm", b"\0" * 128 + b"DICM"),  # "DICM" and no group 0002
]

number = 0
for wrapping, prefix in WRAPPINGS:
    for encoding, implicit, little in ENCODINGS:
        number += 1
        ds = Dataset()
        ds.SpecificCharacterSet = "ISO_IR 100"
        ds.SOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
        ds.SOPInstanceUID = generate_uid()
        ds.StudyInstanceUID = study
        ds.SeriesInstanceUID = series
        ds.Modality = "CT"
        ds.PatientName = "M\xfcller^Meta"
        ds.PatientID = "META1"
        ds.SeriesNumber = 7
        ds.InstanceNumber = number
        fill_ct_slice(ds, 6, 7, [0, 0, number], [0.5, 0.5], 1)
        values = (np.arange(42, dtype=np.int32) * (97 + number) - 1500 - number).astype(np.int16)
        ds.PixelData = values.astype("<i2" if little else ">i2").tobytes()
        ds.is_implicit_VR = implicit
        ds.is_little_endian = little
        stream = io.BytesIO()
        pydicom.dcmwrite(stream, ds, write_like_original=True)
        bare = stream.getvalue()
        assert not bare.startswith(b"\x02\x00") and b"DICM" not in bare[:200]
        name = "%s_%s.dcm" % (wrapping, encoding)
        path = os.path.join(out, name)
        with open(path, "wb") as f:
            f.write(prefix + bare)

        # pydicom's reading of the data set; a preamble without "DICM" is no part of it.
        read = pydicom.dcmread(io.BytesIO(bare), force=True)
        syntax = ("1.2.840.10008.1.2" if read.is_implicit_VR
                  else "1.2.840.10008.1.2.1" if read.is_little_endian else "1.2.840.10008.1.2.2")
        read.file_meta = pydicom.dataset.FileMetaDataset()
        read.file_meta.TransferSyntaxUID = syntax
        pixels = read.pixel_array
        print(json.dumps({
            "path": path,
            "name": name,
            "transferSyntaxUid": syntax,
            "sopInstanceUid": str(read.SOPInstanceUID),
            "seriesInstanceUid": str(read.SeriesInstanceUID),
            "studyInstanceUid": str(read.StudyInstanceUID),
            "patientName": str(read.PatientName),
            "rows": int(read.Rows),
            "columns": int(read.Columns),
            "intercept": float(read.RescaleIntercept),
            "slope": float(read.RescaleSlope),
            "pixels": [int(v) for v in pixels.reshape(-1)],
        }))
