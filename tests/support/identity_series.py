"""Writes CT series whose UIDs other patients' or studies' files share, as anonymisers and copied
studies leave them. Usage: identity_series.py OUT CASE, one folder of files per CASE:

- "shared": patient A, 30 slices at z = 0 .. 72.5 mm; patient B (other name, ID, study and frame of
  reference), 10 slices at the first 10 of A's places. One Series Instance UID for all 40.
- "continuing": the same, B's 10 slices continuing A's stack (z = 75 .. 97.5 mm).
- "studies": one patient, 6 slices of one study and 4 of another, under one Series Instance UID.
- "studyuid": two patients under one Study Instance UID, 3 slices each in series of their own.
- "emptyid": four files without a Patient ID under one study and Series Instance UID: three of
  "ALPHA^ONE" (one written "ALPHA^ONE^^", one "ALPHA^ONE==", its empty ideographic and phonetic
  groups written out) and one of "BETA^TWO".
- "duplicate": "a_kept.dcm" and "b_other.dcm", one SOP Instance UID and other pixels, and
  "c_copy.dcm", a byte copy of the first; a second series of 2 slices beside them.
- "sopclash": patient A, 4 slices "a_*" of one study and series; patient B, 3 slices "b_*" under the
  same Study and Series UIDs and the SOP Instance UIDs of A's first 3 (other pixels); and B's "c_00"
  (the SOP Instance UID of "a_03") and "c_01" in a study and series of B's own.
- "more": a third argument names a file (of a case above) whose patient, study and series the
  2 new slices (new SOP Instance UIDs) take.

Each pixel of a slice holds its patient's number times 1000 plus its slice number, so a picture
tells whose it is. Prints one JSON line per file: its name, SOP Instance UID, Patient ID and name,
Study and Series Instance UIDs.
"""
import json
import os
import shutil
import sys

import numpy as np
import pydicom
from pydicom.uid import CTImageStorage, generate_uid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ct_slice_attributes import fill_ct_slice  # noqa: E402
from dicom_data_set import new_data_set  # noqa: E402

out = sys.argv[1]
case = sys.argv[2]
os.makedirs(out, exist_ok=True)


def write(name, patient, study, series, frame, z, number, sop=None, value=None):
    ds = new_data_set(CTImageStorage, sop)
    # Given as bytes, pydicom writes the name as it stands (a text loses its trailing "=").
    ds.PatientName = patient[1].encode("ascii")
    ds.PatientID = patient[0]
    ds.StudyInstanceUID = study
    ds.SeriesInstanceUID = series
    ds.FrameOfReferenceUID = frame
    ds.Modality = "CT"
    ds.StudyDate = "20240102"
    ds.StudyTime = "101500"
    ds.SeriesNumber = 1
    ds.InstanceNumber = number
    fill_ct_slice(ds, 8, 8, (-10.0, -10.0, z), (1.0, 1.0), 2.5)
    pixels = np.full((8, 8), value if value is not None else number, dtype=np.int16)
    ds.PixelData = pixels.tobytes()
    path = os.path.join(out, name)
    ds.save_as(path, write_like_original=False)
    print(json.dumps({"name": name, "sop": ds.SOPInstanceUID, "patientId": patient[0], "patientName": patient[1],
                      "study": study, "series": series}))
    return ds


def stack(prefix, patient, patient_number, study, series, frame, places, first=1, sops=None):
    for i, z in enumerate(places):
        write("%s_%02d.dcm" % (prefix, i), patient, study, series, frame, z, first + i,
              sop=sops[i] if sops else None, value=patient_number * 1000 + first + i)


A = ("IDA001", "ALDER^ANNA")
B = ("IDB002", "BIRCH^BEN")
if case in ("shared", "continuing"):
    series = generate_uid()
    stack("a", A, 1, generate_uid(), series, generate_uid(), [2.5 * i for i in range(30)])
    places = [2.5 * i for i in range(10)] if case == "shared" else [75.0 + 2.5 * i for i in range(10)]
    stack("b", B, 2, generate_uid(), series, generate_uid(), places)
elif case == "studies":
    series = generate_uid()
    frame = generate_uid()
    stack("a", A, 1, generate_uid(), series, frame, [2.5 * i for i in range(6)])
    stack("b", A, 1, generate_uid(), series, frame, [2.5 * i for i in range(4)], first=7)
elif case == "studyuid":
    study = generate_uid()
    stack("a", A, 1, study, generate_uid(), generate_uid(), [2.5 * i for i in range(3)])
    stack("b", B, 2, study, generate_uid(), generate_uid(), [2.5 * i for i in range(3)])
elif case == "emptyid":
    study = generate_uid()
    series = generate_uid()
    frame = generate_uid()
    write("a_00.dcm", ("", "ALPHA^ONE"), study, series, frame, 0.0, 1, value=1001)
    write("a_01.dcm", ("", "ALPHA^ONE^^"), study, series, frame, 2.5, 2, value=1002)
    write("a_02.dcm", ("", "ALPHA^ONE=="), study, series, frame, 5.0, 3, value=1003)
    write("b_00.dcm", ("", "BETA^TWO"), study, series, frame, 0.0, 1, value=2001)
elif case == "duplicate":
    study = generate_uid()
    series = generate_uid()
    frame = generate_uid()
    sop = generate_uid()
    write("a_kept.dcm", A, study, series, frame, 0.0, 1, sop=sop, value=1001)
    write("b_other.dcm", A, study, series, frame, 0.0, 1, sop=sop, value=1999)
    shutil.copyfile(os.path.join(out, "a_kept.dcm"), os.path.join(out, "c_copy.dcm"))
    print(json.dumps({"name": "c_copy.dcm", "sop": sop, "patientId": A[0], "patientName": A[1], "study": study,
                      "series": series}))
    stack("d", A, 1, study, generate_uid(), generate_uid(), [0.0, 2.5])
elif case == "sopclash":
    study = generate_uid()
    series = generate_uid()
    frame = generate_uid()
    sops = [generate_uid() for _ in range(4)]
    stack("a", A, 1, study, series, frame, [2.5 * i for i in range(4)], sops=sops)
    stack("b", B, 2, study, series, frame, [2.5 * i for i in range(3)], sops=sops)
    stack("c", B, 2, generate_uid(), generate_uid(), generate_uid(), [0.0, 2.5], first=10, sops=[sops[3], None])
elif case == "more":
    like = pydicom.dcmread(sys.argv[3])
    patient = (str(like.PatientID), str(like.PatientName))
    stack("more", patient, int(like.pixel_array[0, 0]) // 1000, like.StudyInstanceUID, like.SeriesInstanceUID, like.FrameOfReferenceUID,
          [200.0, 202.5], first=100)
else:
    sys.exit("unknown case " + case)
