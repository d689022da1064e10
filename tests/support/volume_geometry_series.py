"""Writes CT series of the kinds scanners make, each slice sampling one phantom (small Gaussian
beads on air) through its own Image Position, Image Orientation and Pixel Spacing: regular stacks
as controls, gantry-tilted ones, uneven spacing, a missing slice, a repeated position,
localizers of the same and of another size, two temporal positions.
Usage: volume_geometry_series.py OUT [NAME...]: only the series named, when any are.

Prints one JSON object: per series its folder, its files in the order a library lists them, the
images that do not belong to the stack, and every bead's centre as the files give it: the
weighted centre of the pixels around the bead over the stack's images, read back with pydicom
and placed with numpy from each file's own geometry.

Also series that must not spoil a volume: images of another patient, study, frame of reference,
modality, echo, phase or b-value (in a gap of the others, at shared positions, continuing them,
as frames of one file), a far image, two stations with a gap, an image without
a position, orientation or pixel spacing of its own (first, middle, last), series without any
usable place or with every image at one position (refused), and enhanced MR files whose frames
carry their temporal position or echo in the per-frame functional groups in a non-uniform order.
"""
import json
import math
import os
import sys
import warnings

import numpy as np
import pydicom
from pydicom.dataset import Dataset
from pydicom.uid import CTImageStorage, EnhancedMRImageStorage, MRImageStorage, generate_uid

from ct_slice_attributes import fill_ct_slice
from dicom_data_set import new_data_set

warnings.simplefilter("ignore")
out = sys.argv[1]
only = set(sys.argv[2:])

ROWS, COLUMNS = 48, 56
ROW_SPACING, COLUMN_SPACING = 1.1, 0.9  # Pixel Spacing: between rows, between columns
AIR = -1000.0
SIGMA = 1.6
WINDOW = 5.0  # mm around a bead that its centre is measured over


def rotation(axis, degrees):
    a = np.radians(degrees)
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + math.sin(a) * k + (1 - math.cos(a)) * (k @ k)


def hu(points, beads):
    value = np.full(points.shape[:-1], AIR)
    for b in beads:
        d2 = np.sum((points - np.asarray(b)) ** 2, axis=-1)
        value += 2000.0 * np.exp(-d2 / (2 * SIGMA * SIGMA))
    return value


def pixel_points(position, row, column, rows=ROWS, columns=COLUMNS):
    j, i = np.mgrid[0:rows, 0:columns]
    return (np.asarray(position)[None, None, :] + (i * COLUMN_SPACING)[..., None] * np.asarray(row)
            + (j * ROW_SPACING)[..., None] * np.asarray(column))


def write_slice(folder, name, series, number, position, row, column, beads, rows=ROWS, columns=COLUMNS,
                extra=None):
    ds = new_data_set((extra or {}).get("_sop", CTImageStorage))
    ds.StudyInstanceUID = series["study"]
    ds.SeriesInstanceUID = series["uid"]
    ds.FrameOfReferenceUID = series["frame"]
    ds.PatientName = "Geometry^Beads"
    ds.PatientID = "GEO1"
    ds.Modality = "CT"
    ds.SeriesNumber = 1
    ds.InstanceNumber = number
    fill_ct_slice(ds, rows, columns, [float(v) for v in position], [ROW_SPACING, COLUMN_SPACING], 2.0)
    ds.ImageOrientationPatient = [float(v) for v in list(row) + list(column)]
    for key, value in (extra or {}).items():
        if not key.startswith("_"):
            setattr(ds, key, value)
    for key in (extra or {}).get("_delete", ()):
        delattr(ds, key)
    values = hu(pixel_points(position, row, column, rows, columns), beads)
    if "_plate" in (extra or {}):
        values = np.full(values.shape, float(extra["_plate"]))
    ds.PixelData = np.round(values + 1024).astype("<i2").tobytes()
    if (extra or {}).get("_rgb"):
        ds.SamplesPerPixel, ds.PhotometricInterpretation, ds.PlanarConfiguration = 3, "RGB", 0
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 8, 8, 7, 0
        del ds.RescaleIntercept, ds.RescaleSlope
        ds.PixelData = np.full((rows, columns, 3), 255, np.uint8).tobytes()
    path = os.path.join(folder, name)
    ds.save_as(path, write_like_original=False)
    return path


def file_centres(paths, beads):
    """Each bead's centre from the files: weighted over the pixels within WINDOW of it."""
    sums = [np.zeros(3) for _ in beads]
    weights = [0.0 for _ in beads]
    for path in paths:
        ds = pydicom.dcmread(path)
        iop = np.array([float(v) for v in ds.ImageOrientationPatient])
        spacing = [float(v) for v in ds.PixelSpacing]
        j, i = np.mgrid[0:int(ds.Rows), 0:int(ds.Columns)]
        points = (np.array([float(v) for v in ds.ImagePositionPatient])[None, None, :]
                  + (i * spacing[1])[..., None] * iop[:3] + (j * spacing[0])[..., None] * iop[3:])
        values = ds.pixel_array.astype(float) * float(ds.RescaleSlope) + float(ds.RescaleIntercept)
        for n, b in enumerate(beads):
            near = np.sum((points - np.asarray(b)) ** 2, axis=-1) < WINDOW * WINDOW
            w = np.clip(values[near] - AIR, 0, None)
            sums[n] += (points[near] * w[:, None]).sum(axis=0)
            weights[n] += w.sum()
    return [list(s / w) for s, w in zip(sums, weights)]


BEADS = [[3.0, -4.0, 9.3], [-8.0, 6.5, 21.7], [9.5, 2.0, 40.1], [-2.0, -9.0, 50.9]]


def make_series(name, stack, others=(), order=None):
    """stack: (position, row, column[, extra]) of the images of the volume; others: images that do
    not belong to it, as (position, row, column, rows, columns, extra, at) with `at` the place in
    the listing (0 first, -1 last)."""
    if only and name not in only:
        return None
    folder = os.path.join(out, name)
    os.makedirs(folder, exist_ok=True)
    series = {"study": generate_uid(), "uid": generate_uid(), "frame": generate_uid()}
    beads = stack.get("beads", BEADS)
    listing = []
    stack_paths = []
    for k, entry in enumerate(stack["slices"]):
        position, row, column = entry[:3]
        extra = entry[3] if len(entry) > 3 else None
        path = write_slice(folder, "s%03d.dcm" % k, series, k + 1, position, row, column,
                           entry[4] if len(entry) > 4 else beads, extra=extra)
        listing.append(path)
        if not (extra and extra.get("_other")):
            stack_paths.append(path)
    if order == "reverse":
        listing.reverse()
    elif order == "shuffle":
        listing = [listing[(7 * k) % len(listing)] for k in range(len(listing))]
    left_out = []
    for n, (position, row, column, rows, columns, extra, at) in enumerate(others):
        path = write_slice(folder, "o%02d.dcm" % n, series, 900 + n if at != 0 else 0, position, row, column, beads,
                           rows, columns, extra)
        left_out.append(path)
        listing.insert(len(listing) if at == -1 else at, path)
    planes = []
    for entry in stack["slices"]:
        if not (len(entry) > 3 and entry[3] and entry[3].get("_other")):
            planes.append(float(np.dot(entry[0], np.cross(entry[1], entry[2]))))
    failure = stack.get("failure", "noMajority" if stack.get("refused") else "")
    gap_slices = []
    for n, along in enumerate(stack.get("gapChecks", ())):
        gap_slices.append({"along": along, "file": expected_slice(folder, "expected%02d.f32" % n, stack_paths, along)})
    return {"name": name, "seriesUid": series["uid"], "files": listing, "frames": [1] * len(listing),
            "leftOut": len(left_out) + stack.get("dropped", 0),
            "leftOutUnplaced": stack.get("unplaced", 0), "leftOutFar": stack.get("far", 0),
            "missingStretches": stack.get("missing", 0), "planes": planes,
            "beads": beads, "fileBeads": file_centres(stack_paths, beads) if not failure else [],
            "resampled": stack.get("resampled", False), "tilted": stack.get("tilted", False),
            "refused": bool(failure), "failure": failure, "identity": stack.get("identity", {}),
            "gapSlices": gap_slices,
            "oddAbove": ODD_ABOVE if any(len(e) > 3 and e[3] and "_plate" in e[3] for e in stack["slices"]) else None}


# Odd images are plates at least this bright; no bead comes near (air + 2000 at its peak).
ODD_ABOVE = 2000.0


def expected_slice(folder, name, paths, along, images=None):
    """What the volume holds at `along` (axial stacks): the image there, else the two images either
    side blended linearly, read back with pydicom; float32 values in HU written to `name`. `images`:
    (z, values) pairs read already, instead of the files `paths`."""
    if images is None:
        images = []
        for path in paths:
            ds = pydicom.dcmread(path)
            values = ds.pixel_array.astype(np.float64) * float(ds.RescaleSlope) + float(ds.RescaleIntercept)
            images.append((float(ds.ImagePositionPatient[2]), values))
    images = sorted(images, key=lambda image: image[0])
    heights = [z for z, _ in images]
    at = [values for z, values in images if abs(z - along) < 1e-6]
    if at:
        expected = at[0]
    else:
        k = int(np.searchsorted(heights, along))
        (z0, v0), (z1, v1) = images[k - 1], images[k]
        t = (along - z0) / (z1 - z0)
        expected = (1 - t) * v0 + t * v1
    path = os.path.join(folder, name)
    expected.astype("<f4").tofile(path)
    return path


def axial_positions(zs, origin=(-25.0, -26.0)):
    return [[origin[0], origin[1], z] for z in zs]


X, Y, Z = np.eye(3)
result = []

# Controls: plain stacks, in any listing order.
zs = [2.0 * k for k in range(30)]
result.append(make_series("axial", {"slices": [(p, X, Y) for p in axial_positions(zs)]}, order="shuffle"))
sag_row, sag_col = Y, -Z
result.append(make_series("sagittal", {
    "slices": [([x, -26.0, 60.0], sag_row, sag_col) for x in np.arange(-12.0, 14.0, 1.0)],
    "beads": [[3.0, -4.0, 39.3], [-8.0, 6.5, 21.7], [9.5, 2.0, 30.1]]}, order="reverse"))
R = rotation([1, 1, 0], 25)
obl_row, obl_col = R @ X, R @ Y
obl_n = np.cross(obl_row, obl_col)
obl_start = np.array([-25.0, -26.0, 0.0])
result.append(make_series("oblique", {
    "slices": [(obl_start + 2.0 * k * obl_n, obl_row, obl_col) for k in range(30)],
    "beads": [list(obl_start + 24 * obl_row + 26 * obl_col + 20.3 * obl_n),
              list(obl_start + 12 * obl_row + 30 * obl_col + 41.0 * obl_n)]}))
jit = [(p, X + [0, 1e-4 * (k % 3), 0], Y + [1e-4 * (k % 2), 0, 0]) for k, p in enumerate(axial_positions(zs))]
result.append(make_series("jitter", {"slices": [(p, r / np.linalg.norm(r), c / np.linalg.norm(c)) for p, r, c in jit]}))

# Gantry tilt: slices tilted about the left-right (or another) axis, positions stepping along the table.
for name, axis, degrees in (("tilt15", X, 15.0), ("tilt30", X, 30.0), ("tilt-12y", Y, -12.0)):
    T = rotation(axis, degrees)
    row, column = T @ X, T @ Y
    start = np.array([-25.0, -26.0, 0.0]) - (T @ np.array([25.0, 26.0, 0.0]) - np.array([25.0, 26.0, 0.0]))
    result.append(make_series(name, {"slices": [(start + [0, 0, 2.0 * k], row, column) for k in range(30)],
                                     "beads": [[3.0, -4.0, 15.3], [-8.0, 6.5, 25.7], [9.5, 2.0, 36.1]],
                                     "resampled": True, "tilted": True}, order="reverse"))

# Uneven spacing: one 3 mm gap among 1 mm slices; one slice missing of 2 mm ones.
gap = [10.0 + k for k in range(20)] + [32.0 + k for k in range(20)]
result.append(make_series("gap", {"slices": [(p, X, Y) for p in axial_positions(gap)], "resampled": True,
                                  "beads": [[3.0, -4.0, 14.3], [-8.0, 6.5, 24.0], [9.5, 2.0, 36.5], [1.0, 1.0, 45.2]]}))
missing = [2.0 * k for k in range(30) if k != 11]
result.append(make_series("missing", {"slices": [(p, X, Y) for p in axial_positions(missing)], "resampled": True,
                                      "beads": [[3.0, -4.0, 9.3], [-8.0, 6.5, 31.7], [9.5, 2.0, 44.1]]},
                          order="shuffle"))

# Two images at one position: one of them stays.
dup = axial_positions(zs)
result.append(make_series("duplicate", {"slices": [(p, X, Y) for p in dup] + [(dup[12], X, Y, {"_other": True})],
                                        "dropped": 1}))

# Localizers among the slices: same size first and last, another size.
loc = ([0.0, -26.0, 60.0], Y, -Z)
result.append(make_series("localizer-first", {"slices": [(p, X, Y) for p in axial_positions(zs)]},
                          others=[(loc[0], loc[1], loc[2], ROWS, COLUMNS, None, 0)]))
result.append(make_series("localizer-last", {"slices": [(p, X, Y) for p in axial_positions(zs)]},
                          others=[(loc[0], loc[1], loc[2], ROWS, COLUMNS, None, -1)]))
result.append(make_series("localizer-size", {"slices": [(p, X, Y) for p in axial_positions(zs)]},
                          others=[(loc[0], loc[1], loc[2], 40, 64, None, 0)]))

# An image that does not say where it lies (a screen capture stored in the series).
result.append(make_series("unplaced", {"slices": [(p, X, Y) for p in axial_positions(zs)], "unplaced": 1},
                          others=[(loc[0], X, Y, ROWS, COLUMNS, {"_delete": ["ImagePositionPatient"]}, -1)]))

# Two temporal positions: the second phase's beads moved by 8 mm; the volume is of the first.
moved = [[b[0] + 8.0, b[1], b[2]] for b in BEADS]
phases = []
for k, p in enumerate(axial_positions([4.0 * k for k in range(15)])):
    phases.append((p, X, Y, {"TemporalPositionIdentifier": 1}))
    phases.append((p, X, Y, {"TemporalPositionIdentifier": 2, "_other": True}, moved))
result.append(make_series("phases", {"slices": phases, "dropped": 15, "identity": {"phase": 15},
                                     "beads": [[3.0, -4.0, 9.3], [-8.0, 6.5, 21.7], [9.5, 2.0, 40.1]]}))

# Two planes of one size in equal numbers: neither is the series' stack, so no volume is built.
result.append(make_series("two-planes", {
    "slices": [(p, X, Y) for p in axial_positions([2.0 * k for k in range(6)])]
    + [([x, -26.0, 60.0], sag_row, sag_col, {"_other": True}) for x in (-10.0, -8.0, -6.0, -4.0, -2.0, 0.0)],
    "beads": [[3.0, -4.0, 5.3]], "refused": True}))

# One image far from the rest: kept on a grid at the series' own 1 mm gap, the stretch between empty;
# one a kilometre away (more than a grid can hold) left out; one at 1e308 mm has no usable place.
ten = axial_positions([float(z) for z in range(10)])
result.append(make_series("far", {"slices": [(p, X, Y) for p in ten + axial_positions([300.0])],
                                  "beads": [[3.0, -4.0, 4.3], [-8.0, 6.5, 300.0]], "resampled": True, "missing": 1}))
fiftynine = axial_positions([float(z) for z in range(59)])
result.append(make_series("far-km", {"slices": [(p, X, Y) for p in fiftynine], "far": 1},
                          others=[(axial_positions([1.0e6])[0], X, Y, ROWS, COLUMNS, None, -1)]))
# Two stations: 0-49 mm and 70-119 mm, 1 mm apart; a bead at each edge of the gap.
stations = [float(z) for z in range(50)] + [70.0 + z for z in range(50)]
result.append(make_series("stations", {"slices": [(p, X, Y) for p in axial_positions(stations)], "resampled": True,
                                       "missing": 1,
                                       "beads": [[3.0, -4.0, 20.3], [-8.0, 6.5, 48.0], [9.5, 2.0, 71.0],
                                                 [-2.0, -9.0, 100.2]]}))

# Images that do not say where they lie among positioned ones: without a position first, in the
# middle and last; without an orientation; with a pixel spacing of 0 or of 1e308; at 1e308 mm.
for name, extra, at in (("unplaced-first", {"_delete": ["ImagePositionPatient"]}, 0),
                        ("unplaced-middle", {"_delete": ["ImagePositionPatient"]}, 15),
                        ("unplaced-last", {"_delete": ["ImagePositionPatient"]}, -1),
                        ("unoriented-middle", {"_delete": ["ImageOrientationPatient"]}, 15),
                        ("zero-orientation-first", {"ImageOrientationPatient": [0, 0, 0, 0, 0, 0]}, 0),
                        ("spacing-zero-middle", {"PixelSpacing": [0, 0]}, 15),
                        ("spacing-huge-last", {"PixelSpacing": [1e308, 1e308]}, -1),
                        ("position-1e308-middle", {"ImagePositionPatient": [1e308, 1e308, 1e308]}, 15),
                        ("position-nan-first", {"ImagePositionPatient": ["nan", "nan", "nan"]}, 0)):
    result.append(make_series(name, {"slices": [(p, X, Y) for p in axial_positions(zs)], "unplaced": 1},
                              others=[([-25.0, -26.0, 31.0], X, Y, ROWS, COLUMNS, extra, at)]))

# Series with no usable place at all, or all at one position: refused with their reason.
for name, extra in (("no-positions", {"_delete": ["ImagePositionPatient"]}),
                    ("no-orientation", {"_delete": ["ImageOrientationPatient"]}),
                    ("nan-positions", {"ImagePositionPatient": ["nan", "inf", "-inf"]}),
                    ("huge-positions", {"ImagePositionPatient": [1e308, -1e308, 1e308]}),
                    ("nan-orientation", {"ImageOrientationPatient": ["nan"] * 6}),
                    ("spacing-negative", {"PixelSpacing": [-1.0, -1.0]}),
                    ("spacing-tiny", {"PixelSpacing": [1e-9, 1e-9]})):
    result.append(make_series(name, {"slices": [(p, X, Y, dict(extra)) for p in axial_positions(zs[:10])],
                                     "failure": "noPlace"}))
result.append(make_series("one-position", {"slices": [(axial_positions([5.0])[0], X, Y) for _ in range(40)],
                                           "failure": "onePosition"}))
result.append(make_series("nanometres-apart", {
    "slices": [(p, X, Y) for p in axial_positions([5.0 + 1e-9 * k for k in range(10)])], "failure": "onePosition"}))

# Images of another patient, study, frame of reference, modality, echo, phase or b-value, or whose
# pixels one block cannot hold beside the others' (colour, no rescale among rescaled): left out
# wherever they lie, also where a slice of the others is missing (z = 22 of 0-58 mm); each odd image
# is a bright plate, never bead pictures. The missing slice is then blended from its neighbours.
gap_zs = [z for z in zs if z != 22.0]
MR = {"Modality": "MR", "_sop": MRImageStorage}
PLATE = 2500.0
OTHER_PATIENT = {"PatientID": "GEO9", "PatientName": "Other^Patient"}
for name, common, odd, reason in (
        ("gap-mr-in-ct", {}, dict(MR), "modality"),
        ("gap-echo2", dict(MR, EchoNumbers=1), dict(MR, EchoNumbers=2), "echo"),
        ("gap-phase2", dict(MR, TemporalPositionIdentifier=1), dict(MR, TemporalPositionIdentifier=2), "phase"),
        ("gap-b1000", dict(MR, DiffusionBValue=0.0), dict(MR, DiffusionBValue=1000.0), "bValue"),
        ("gap-b1000-among-unweighted", dict(MR), dict(MR, DiffusionBValue=1000.0), "bValue"),
        ("gap-unweighted-among-b1000", dict(MR, DiffusionBValue=1000.0), dict(MR), "bValue"),
        ("gap-other-study", {}, {"StudyInstanceUID": generate_uid(), "FrameOfReferenceUID": generate_uid()}, "study"),
        ("gap-other-patient", {}, dict(OTHER_PATIENT), "study"),
        ("gap-other-frame", {}, {"FrameOfReferenceUID": generate_uid()}, "frame"),
        ("gap-rgb-in-ct", {}, {"_rgb": True}, "pixelForm"),
        ("gap-stored-among-rescaled", {}, {"RescaleIntercept": 0}, "pixelForm")):
    odd = dict(odd, _plate=PLATE, _other=True)
    result.append(make_series(name, {"slices": [(p, X, Y, dict(common)) for p in axial_positions(gap_zs)]
                                     + [(axial_positions([22.0])[0], X, Y, odd)],
                                     "dropped": 1, "resampled": True, "identity": {reason: 1}, "gapChecks": [22.0]}))
# An echo-1 series whose image in that place does not give its echo: nothing says it differs, so it
# is the missing slice.
result.append(make_series("gap-echo-unsaid", {
    "slices": [(p, X, Y, dict(MR, EchoNumbers=1)) for p in axial_positions(gap_zs)]
    + [(axial_positions([22.0])[0], X, Y, dict(MR))], "gapChecks": [22.0]}))
# Another patient's ten images under the same series, at ten shared positions and continuing the
# stack: none is in the volume, which stays the first patient's 30 slices.
for name, others_at in (("other-patient-shared", [20.0 + 2.0 * k for k in range(10)]),
                        ("other-patient-continuing", [60.0 + 2.0 * k for k in range(10)])):
    other = {"StudyInstanceUID": generate_uid(), "FrameOfReferenceUID": generate_uid(), "_plate": PLATE, "_other": True}
    other.update(OTHER_PATIENT)
    result.append(make_series(name, {"slices": [(p, X, Y) for p in axial_positions(zs)]
                                     + [(p, X, Y, dict(other)) for p in axial_positions(others_at)],
                                     "dropped": 10, "identity": {"study": 10}, "gapChecks": [22.0, 58.0]}))
# Diffusion: at each of 20 positions one unweighted image and three directions at b = 1000. Both
# b-values hold every position, so the unweighted images make the volume (the lower b-value), not
# the b = 1000 ones that outnumber them.
dwi = []
for p in axial_positions([2.0 * k for k in range(20)]):
    dwi.append((p, X, Y, dict(MR, DiffusionBValue=0.0)))
    dwi += [(p, X, Y, dict(MR, DiffusionBValue=1000.0, _plate=PLATE - 100.0 * d, _other=True)) for d in range(3)]
result.append(make_series("dwi-directions", {"slices": dwi, "dropped": 60, "identity": {"bValue": 60},
                                             "beads": [[3.0, -4.0, 9.3], [-8.0, 6.5, 21.7]], "gapChecks": [20.0]}))
# Two modalities holding ten positions each: the images of the earliest instance (MR) make it.
result.append(make_series("modality-tie", {
    "slices": [(p, X, Y, {"InstanceNumber": 20 - k, "_plate": PLATE, "_other": True})
               for k, p in enumerate(axial_positions([2.0 * k for k in range(10)]))]
    + [(p, X, Y, dict(MR, InstanceNumber=1 + k)) for k, p in enumerate(axial_positions([20.0 + 2.0 * k for k in range(10)]))],
    "dropped": 10, "identity": {"modality": 10}, "beads": [[3.0, -4.0, 25.3], [-8.0, 6.5, 31.7]],
    "gapChecks": [30.0]}))


def enhanced_mr(name, frames, keep, beads, resampled=False, identity=None, gap_checks=()):
    """One enhanced MR file: frames as (position, temporal position, echo time, beads), each frame's
    place and phase in its per-frame functional groups; `keep(frame item)` names the frames the
    volume is of."""
    if only and name not in only:
        return None
    folder = os.path.join(out, name)
    os.makedirs(folder, exist_ok=True)
    ds = new_data_set(EnhancedMRImageStorage)
    ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = generate_uid(), generate_uid(), generate_uid()
    ds.PatientName = "Geometry^Phases"
    ds.PatientID = "GEO2"
    ds.Modality = "MR"
    ds.SeriesNumber = 1
    ds.InstanceNumber = 1
    ds.NumberOfFrames = len(frames)
    ds.Rows, ds.Columns = ROWS, COLUMNS
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 0
    shared = Dataset()
    orientation = Dataset()
    orientation.ImageOrientationPatient = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
    shared.PlaneOrientationSequence = [orientation]
    measures = Dataset()
    measures.PixelSpacing = [ROW_SPACING, COLUMN_SPACING]
    measures.SliceThickness = 2.0
    shared.PixelMeasuresSequence = [measures]
    ds.SharedFunctionalGroupsSequence = [shared]
    items = []
    pixels = []
    for position, temporal, echo, frame_beads in frames:
        item = Dataset()
        plane = Dataset()
        plane.ImagePositionPatient = [float(v) for v in position]
        item.PlanePositionSequence = [plane]
        content = Dataset()
        if temporal is not None:
            content.TemporalPositionIndex = temporal
        item.FrameContentSequence = [content]
        if echo is not None:
            echo_item = Dataset()
            echo_item.EffectiveEchoTime = echo
            item.MREchoSequence = [echo_item]
        items.append(item)
        values = hu(pixel_points(position, X, Y), frame_beads) if isinstance(frame_beads, list) \
            else np.full((ROWS, COLUMNS), float(frame_beads))
        pixels.append(np.round(values + 1024).astype("<u2"))
    ds.PerFrameFunctionalGroupsSequence = items
    ds.PixelData = np.stack(pixels).tobytes()
    path = os.path.join(folder, "enhanced.dcm")
    ds.save_as(path, write_like_original=False)

    # The kept frames' bead centres, read back from the file with pydicom.
    back = pydicom.dcmread(path)
    array = back.pixel_array.astype(float) - 1024.0
    spacing = [float(v) for v in back.SharedFunctionalGroupsSequence[0].PixelMeasuresSequence[0].PixelSpacing]
    sums = [np.zeros(3) for _ in beads]
    weights = [0.0 for _ in beads]
    planes = []
    kept_frames = []
    kept = 0
    for f, item in enumerate(back.PerFrameFunctionalGroupsSequence):
        if not keep(item):
            continue
        kept += 1
        origin = np.array([float(v) for v in item.PlanePositionSequence[0].ImagePositionPatient])
        planes.append(float(origin[2]))
        kept_frames.append((float(origin[2]), array[f] + 1024.0))  # stored values: the file gives no rescale
        j, i = np.mgrid[0:ROWS, 0:COLUMNS]
        points = origin[None, None, :] + (i * spacing[1])[..., None] * X + (j * spacing[0])[..., None] * Y
        for n, b in enumerate(beads):
            near = np.sum((points - np.asarray(b)) ** 2, axis=-1) < WINDOW * WINDOW
            w = np.clip(array[f][near] - AIR, 0, None)
            sums[n] += (points[near] * w[:, None]).sum(axis=0)
            weights[n] += w.sum()
    return {"name": name, "files": [path], "frames": [len(frames)], "leftOut": len(frames) - kept,
            "leftOutUnplaced": 0, "leftOutFar": 0, "missingStretches": 0, "planes": planes, "beads": beads,
            "fileBeads": [list(s / w) for s, w in zip(sums, weights)], "resampled": resampled, "tilted": False,
            "refused": False, "failure": "", "identity": identity or {}, "oddAbove": ODD_ABOVE + 1024.0 if any(not isinstance(f[3], list) for f in frames) else None,
            "gapSlices": [{"along": z, "file": expected_slice(folder, "expected%02d.f32" % n, [], z, kept_frames)}
                          for n, z in enumerate(gap_checks)]}


# 20 positions x 2 temporal positions (or echoes); at every second position the later one is listed
# first, a legal order. The later phase's beads lie 8 mm to the side.
mr_beads = [[3.0, -4.0, 9.3], [-8.0, 6.5, 21.7], [9.5, 2.0, 30.1]]
mr_moved = [[b[0] + 8.0, b[1], b[2]] for b in mr_beads]
for name, first, later, reason, pick in (
        ("mr-phases-mixed", (1, None), (2, None), "phase",
         lambda item: int(item.FrameContentSequence[0].TemporalPositionIndex) == 1),
        ("mr-echoes-mixed", (None, 10.0), (None, 30.0), "echo",
         lambda item: float(item.MREchoSequence[0].EffectiveEchoTime) == 10.0)):
    frames = []
    for k, p in enumerate(axial_positions([2.0 * k for k in range(20)])):
        pair = [(p, first[0], first[1], mr_beads), (p, later[0], later[1], mr_moved)]
        frames += pair[::-1] if k % 2 else pair
    result.append(enhanced_mr(name, frames, pick, mr_beads, identity={reason: 20}))

# One file's frames: the frame where a slice of the first echo (or phase) is missing is of the second
# echo (phase), said in its own functional group; it is left out like a file of its own.
for name, first, later, reason, pick in (
        ("mr-frames-echo2-in-gap", (None, 10.0), (None, 30.0), "echo",
         lambda item: float(item.MREchoSequence[0].EffectiveEchoTime) == 10.0),
        ("mr-frames-phase2-in-gap", (1, None), (2, None), "phase",
         lambda item: int(item.FrameContentSequence[0].TemporalPositionIndex) == 1)):
    frames = []
    for k, p in enumerate(axial_positions([2.0 * k for k in range(20)])):
        frames.append((p, later[0], later[1], 2500.0) if k == 7 else (p, first[0], first[1], mr_beads))
    result.append(enhanced_mr(name, frames, pick, mr_beads, resampled=True, identity={reason: 1}, gap_checks=[14.0]))

json.dump([r for r in result if r], sys.stdout)
