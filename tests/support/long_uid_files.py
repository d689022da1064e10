"""Writes a folder of small CT slices among which some carry UIDs far longer than DICOM allows
(300 characters), as some exporters write them: sound slices of one series, one slice of that
series whose SOP Instance UID is long, and one slice whose Study and Series Instance UIDs are long.
Usage: long_uid_files.py OUT COUNT.

Prints one JSON line per file: its path and its three UIDs as pydicom reads them back.
"""
import json
import os
import sys
import warnings

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

from ct_slice_attributes import fill_ct_slice

warnings.simplefilter("ignore")  # pydicom warns about UIDs over 64 characters
out = sys.argv[1]
count = int(sys.argv[2])
os.makedirs(out, exist_ok=True)


def long_uid(seed):
    text = "1.2.826.0.1.3680043.8.498.%d" % seed
    while len(text) < 300:
        text += ".%d" % (len(text) * 7 + seed)
    return text[:300].rstrip(".")


study = generate_uid()
series = generate_uid()
files = [("sound_%02d.dcm" % n, study, series, generate_uid()) for n in range(count)]
files.insert(count // 2, ("long_sop.dcm", study, series, long_uid(1)))
files.append(("long_study.dcm", long_uid(2), long_uid(3), generate_uid()))

for number, (name, study_uid, series_uid, sop_uid) in enumerate(files, start=1):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
    meta.MediaStorageSOPInstanceUID = sop_uid
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = sop_uid
    ds.StudyInstanceUID = study_uid
    ds.SeriesInstanceUID = series_uid
    ds.Modality = "CT"
    ds.PatientName = "Long^Uid"
    ds.PatientID = "LONGUID"
    ds.InstanceNumber = number
    fill_ct_slice(ds, 4, 5, [0, 0, number], [0.5, 0.5], 1)
    ds.PixelData = (np.arange(20, dtype=np.int16) * number).astype("<i2").tobytes()
    ds.is_implicit_VR = False
    ds.is_little_endian = True
    path = os.path.join(out, name)
    pydicom.dcmwrite(path, ds, write_like_original=False)
    back = pydicom.dcmread(path)
    print(json.dumps({"path": path, "study": str(back.StudyInstanceUID), "series": str(back.SeriesInstanceUID),
                      "sop": str(back.SOPInstanceUID)}))
