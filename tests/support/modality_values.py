"""Prints the modality values of every DICOM file in a folder, read with pydicom and numpy: one JSON
object, file name -> the stored values times Rescale Slope plus Rescale Intercept, as 32-bit floats
(what a volume of floats holds), row by row.
Usage: modality_values.py FOLDER
"""
import json
import os
import sys

import numpy as np
import pydicom

folder = sys.argv[1]
values = {}
for name in sorted(os.listdir(folder)):
    path = os.path.join(folder, name)
    if not os.path.isfile(path):
        continue
    ds = pydicom.dcmread(path)
    slope = float(getattr(ds, "RescaleSlope", 1.0))
    intercept = float(getattr(ds, "RescaleIntercept", 0.0))
    modality = (ds.pixel_array.astype(np.float64) * slope + intercept).astype(np.float32)
    values[name] = [float(v) for v in modality.ravel()]
json.dump(values, sys.stdout)
