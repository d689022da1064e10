"""Writes a 15 degree gantry-tilted CT (30 slices 2 mm apart along the table, slices tilted about
the left-right axis) whose phantom is three Gaussian beads on air placed in pairs: A and B at one
height (an axial plane holds both), A and C at one left-right place (a sagittal plane holds both).
Each bead lies on the plane of an image.
Usage: tilted_bead_pairs.py OUT

Prints one JSON object: the files in listing order, and per bead its centre as the files give it
(the weighted centre of the pixels around it, placed with numpy from each file's own geometry)
with the file whose image plane lies nearest that centre and the file's Series and Instance
Number, all read back with pydicom.
"""
import json
import math
import os
import sys

import numpy as np
import pydicom
from pydicom.uid import CTImageStorage, generate_uid

from ct_slice_attributes import fill_ct_slice
from dicom_data_set import new_data_set

out = sys.argv[1]
os.makedirs(out, exist_ok=True)

ROWS, COLUMNS = 48, 56
ROW_SPACING, COLUMN_SPACING = 1.1, 0.9
AIR, PEAK, SIGMA = -1000.0, 2000.0, 1.6
RADIUS = 5.0  # mm around a bead that its centre is measured over
TILT = math.radians(15.0)
SERIES_NUMBER = 7

row = np.array([1.0, 0.0, 0.0])
column = np.array([0.0, math.cos(TILT), math.sin(TILT)])
normal = np.cross(row, column)
first = np.array([-25.0, -26.0 * math.cos(TILT), -26.0 * math.sin(TILT)])
positions = [first + [0.0, 0.0, 2.0 * k] for k in range(30)]



def on_plane(k, x, y=None, z=None):
    """The point of image k's plane with the given x and y (or x and z)."""
    p = positions[k]
    if z is None:
        z = p[2] - (normal[0] * (x - p[0]) + normal[1] * (y - p[1])) / normal[2]
    else:
        y = p[1] - (normal[0] * (x - p[0]) + normal[2] * (z - p[2])) / normal[1]
    return np.array([x, y, z])


# Each bead on an image's plane, so that the image nearest it is plain.
a = on_plane(12, 3.0, y=-4.0)
beads = [a, on_plane(11, -8.0, z=a[2]), on_plane(17, 3.0, z=a[2] + 13.0)]


def pixel_points(position):
    j, i = np.mgrid[0:ROWS, 0:COLUMNS]
    return position[None, None, :] + (i * COLUMN_SPACING)[..., None] * row + (j * ROW_SPACING)[..., None] * column


uids = {"study": generate_uid(), "series": generate_uid(), "frame": generate_uid()}
paths = []
for k, position in enumerate(positions):
    ds = new_data_set(CTImageStorage)
    ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = uids["study"], uids["series"], uids["frame"]
    ds.PatientName, ds.PatientID, ds.Modality = "Tilted^Pairs", "TILT2", "CT"
    ds.SeriesNumber = SERIES_NUMBER
    ds.SeriesDescription = "Tilted pairs"
    ds.InstanceNumber = 101 + k  # not the listing place: the card must show the file's number
    fill_ct_slice(ds, ROWS, COLUMNS, [float(v) for v in position], [ROW_SPACING, COLUMN_SPACING], 2.0)
    ds.ImageOrientationPatient = [float(v) for v in list(row) + list(column)]
    points = pixel_points(position)
    values = np.full(points.shape[:-1], AIR)
    for b in beads:
        values += PEAK * np.exp(-np.sum((points - b) ** 2, axis=-1) / (2 * SIGMA * SIGMA))
    ds.PixelData = np.round(values + 1024).astype("<i2").tobytes()
    path = os.path.join(out, "t%03d.dcm" % k)
    ds.save_as(path, write_like_original=False)
    paths.append(path)
paths.reverse()  # a library may list them in any order

# Everything below from the files alone.
files = []
for path in paths:
    ds = pydicom.dcmread(path)
    iop = np.array([float(v) for v in ds.ImageOrientationPatient])
    spacing = [float(v) for v in ds.PixelSpacing]
    ipp = np.array([float(v) for v in ds.ImagePositionPatient])
    j, i = np.mgrid[0:int(ds.Rows), 0:int(ds.Columns)]
    points = ipp[None, None, :] + (i * spacing[1])[..., None] * iop[:3] + (j * spacing[0])[..., None] * iop[3:]
    hu = ds.pixel_array.astype(float) * float(ds.RescaleSlope) + float(ds.RescaleIntercept)
    files.append({"path": path, "ipp": ipp, "normal": np.cross(iop[:3], iop[3:]), "points": points, "hu": hu,
                  "series": int(ds.SeriesNumber), "instance": int(ds.InstanceNumber)})

result = {"files": paths, "beads": []}
for b in beads:
    total, weight = np.zeros(3), 0.0
    for f in files:
        near = np.sum((f["points"] - b) ** 2, axis=-1) < RADIUS * RADIUS
        w = np.clip(f["hu"][near] - AIR, 0, None)
        total += (f["points"][near] * w[:, None]).sum(axis=0)
        weight += w.sum()
    centre = total / weight
    nearest = min(files, key=lambda f: abs(float(np.dot(centre - f["ipp"], f["normal"]))))
    result["beads"].append({"centre": list(centre), "file": nearest["path"], "series": nearest["series"],
                            "instance": nearest["instance"]})
json.dump(result, sys.stdout)
