"""Writes a PET series (BQML, attenuation and decay corrected, 3 slices "pet_0" .. "pet_2", stored
values x 0.5) and, under the same patient, study and Series Instance UID, images that are not PET:
"stray_sc" (a secondary capture, Modality OT, without any PET attribute) and "stray_ct" (a CT
slice). Usage: pet_series_with_strays.py OUT. Prints one JSON object: the file names by kind.
"""
import json
import os
import sys

import numpy as np
from pydicom.dataset import Dataset
from pydicom.uid import CTImageStorage, PositronEmissionTomographyImageStorage, SecondaryCaptureImageStorage, generate_uid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ct_slice_attributes import fill_ct_slice  # noqa: E402
from dicom_data_set import new_data_set  # noqa: E402

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
study = generate_uid()
series = generate_uid()
frame = generate_uid()


def common(ds, modality, number):
    ds.PatientName = "PET^PAULA"
    ds.PatientID = "PET01"
    ds.PatientWeight = 70
    ds.PatientSex = "F"
    ds.StudyInstanceUID = study
    ds.SeriesInstanceUID = series
    ds.FrameOfReferenceUID = frame
    ds.Modality = modality
    ds.StudyDate = ds.SeriesDate = ds.AcquisitionDate = "20240102"
    ds.StudyTime = "101500"
    ds.SeriesTime = "100000"
    ds.AcquisitionTime = "1000%02d" % number
    ds.SeriesNumber = 4
    ds.InstanceNumber = number + 1


def save(ds, name):
    ds.save_as(os.path.join(out, name), write_like_original=False)
    return name


names = {"pet": [], "other": []}
for i in range(3):
    ds = new_data_set(PositronEmissionTomographyImageStorage)
    common(ds, "PT", i)
    fill_ct_slice(ds, 8, 8, (-10.0, -10.0, 3.0 * i), (2.0, 2.0), 3.0)
    ds.RescaleSlope = "0.5"
    ds.RescaleIntercept = "0"
    ds.Units = "BQML"
    ds.CorrectedImage = ["ATTN", "DECY"]
    ds.DecayCorrection = "START"
    item = Dataset()
    item.Radiopharmaceutical = "Fluorodeoxyglucose"
    item.RadiopharmaceuticalStartTime = "090000"
    item.RadionuclideTotalDose = "370000000"
    item.RadionuclideHalfLife = "6586.2"
    ds.RadiopharmaceuticalInformationSequence = [item]
    ds.PixelData = (np.arange(64, dtype=np.int16).reshape(8, 8) * (i + 1)).tobytes()
    names["pet"].append(save(ds, "pet_%d.dcm" % i))

ds = new_data_set(SecondaryCaptureImageStorage)
common(ds, "OT", 3)
ds.ConversionType = "WSD"
ds.Rows = ds.Columns = 8
ds.SamplesPerPixel = 1
ds.PhotometricInterpretation = "MONOCHROME2"
ds.BitsAllocated = ds.BitsStored = 16
ds.HighBit = 15
ds.PixelRepresentation = 0
ds.PixelData = np.full((8, 8), 7, dtype=np.uint16).tobytes()
names["other"].append(save(ds, "stray_sc.dcm"))

ds = new_data_set(CTImageStorage)
common(ds, "CT", 4)
fill_ct_slice(ds, 8, 8, (-10.0, -10.0, 12.0), (2.0, 2.0), 3.0)
ds.PixelData = np.full((8, 8), 40, dtype=np.int16).tobytes()
names["other"].append(save(ds, "stray_ct.dcm"))

print(json.dumps(names))
