#!/usr/bin/python3
"""Independent reader of the viewer's NIfTI label maps.

Reads the request (JSON) named on the command line. Each check loads one file with nibabel
and compares it with what the test painted, placing the painted voxels with pydicom from the
DICOM files themselves (world position in LPS, turned into RAS), never with the viewer's code.
Prints one line per failure and exits 1 when any check failed.

Check kinds:
  "world":    {"file", "gzip", "dicom": [paths], "painted": [{"dicom", "column", "row", "value"}],
               "labels": {"index": "name"}}
  "patterns": {"files": [paths], "dims": [X, Y, Z]}: every file holds pattern A or pattern B
               exactly (see pattern()).
  "labels":   {"file", "labels": {...}}: only the label table.
  "voxels":   {"file", "dims": [X, Y, Z], "expected": [[x, y, z, value]]}: label-map voxels (x, y, z)
               are file voxels (x, Y-1-y, Z-1-z), the layout of this system's files; all others 0.
  "same":     {"file", "reference"}: the same voxels, placement (affine within 1e-4 mm) and
               label table as the reference file.
  "near":     {"file", "points": [{"value", "lps": [x, y, z], "within": mm}]}: each value labels
               exactly one voxel, and the file's affine puts it within `within` of its point.
  "pixels":   {"file", "points": [{"dicom", "column", "row", "value", "radius"}]}: the voxel the
               file's affine puts nearest to where the DICOM file puts that pixel holds the value,
               and every voxel of that value lies within `radius` mm plus half a voxel diagonal.
"""

import json
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import nibabel
import numpy
import pydicom

failures = []


def fail(message):
    failures.append(message)


def label_table(image):
    for extension in image.header.extensions:
        content = extension.get_content()
        if isinstance(content, bytes):
            content = content.decode("utf-8")
        start = content.find("<?xml")
        end = content.find("</CaretExtension>")
        if start < 0 or end < 0:
            continue
        root = ElementTree.fromstring(content[start:end + len("</CaretExtension>")].encode("utf-8"))
        return {label.get("Key"): label.text or "" for label in root.iter("Label")}
    return None


def gzip_ok(path):
    return subprocess.run(["gzip", "-t", path], capture_output=True).returncode == 0


def series_geometry(paths):
    datasets = [pydicom.dcmread(p, stop_before_pixels=True) for p in paths]
    orientation = numpy.array([float(v) for v in datasets[0].ImageOrientationPatient])
    row_dir, column_dir = orientation[:3], orientation[3:]
    normal = numpy.cross(row_dir, column_dir)
    positions = sorted(float(numpy.dot(numpy.array([float(v) for v in d.ImagePositionPatient]), normal))
                       for d in datasets)
    gap = (positions[-1] - positions[0]) / (len(positions) - 1) if len(positions) > 1 else 1.0
    spacing = [float(v) for v in datasets[0].PixelSpacing]  # between rows, between columns
    shape = (int(datasets[0].Columns), int(datasets[0].Rows), len(datasets))
    return shape, (spacing[1], spacing[0], gap)


def world_ras(dicom_path, column, row):
    d = pydicom.dcmread(dicom_path, stop_before_pixels=True)
    position = numpy.array([float(v) for v in d.ImagePositionPatient])
    orientation = numpy.array([float(v) for v in d.ImageOrientationPatient])
    row_spacing, column_spacing = (float(v) for v in d.PixelSpacing)
    lps = position + column * column_spacing * orientation[:3] + row * row_spacing * orientation[3:]
    return numpy.array([-lps[0], -lps[1], lps[2]])


def check_world(check):
    path = check["file"]
    if check.get("gzip") and not gzip_ok(path):
        fail(f"{path}: gzip -t failed")
    image = nibabel.load(path)
    data = numpy.asanyarray(image.dataobj)
    if data.dtype != numpy.int32:
        fail(f"{path}: data type {data.dtype}")
    shape, zooms = series_geometry(check["dicom"])
    if tuple(data.shape) != shape:
        fail(f"{path}: shape {data.shape}, series {shape}")
        return
    if not numpy.allclose(image.header.get_zooms()[:3], zooms, atol=1e-4):
        fail(f"{path}: pixdim {image.header.get_zooms()[:3]}, series spacing {zooms}")
    for code_name in ("qform_code", "sform_code"):
        if int(image.header[code_name]) != 1:
            fail(f"{path}: {code_name} {int(image.header[code_name])}")
    inverse = numpy.linalg.inv(image.affine)
    qform_inverse = numpy.linalg.inv(image.get_qform())
    expected = numpy.zeros(shape, dtype=numpy.int64)
    for voxel in check["painted"]:
        ras = world_ras(voxel["dicom"], voxel["column"], voxel["row"])
        for name, matrix in (("sform", inverse), ("qform", qform_inverse)):
            ijk = (matrix @ numpy.append(ras, 1.0))[:3]
            index = numpy.rint(ijk).astype(int)
            if numpy.max(numpy.abs(ijk - index)) > 1e-2:
                fail(f"{path}: {name} puts {voxel} at non-integer {ijk}")
                continue
            if numpy.any(index < 0) or numpy.any(index >= numpy.array(shape)):
                fail(f"{path}: {name} puts {voxel} outside at {index}")
                continue
            if name == "sform":
                expected[tuple(index)] = voxel["value"]
            found = int(data[tuple(index)])
            if found != voxel["value"]:
                fail(f"{path}: {name} {voxel} at {tuple(index)} holds {found}")
    if not numpy.array_equal(data.astype(numpy.int64), expected):
        fail(f"{path}: {int(numpy.count_nonzero(data))} non-zero voxels, {len(check['painted'])} painted")
    if "labels" in check:
        check_labels({"file": path, "labels": check["labels"]}, image)


def check_labels(check, image=None):
    image = image if image is not None else nibabel.load(check["file"])
    table = label_table(image)
    if table != check["labels"]:
        fail(f"{check['file']}: label table {table}, expected {check['labels']}")


def check_voxels(check):
    data = numpy.asanyarray(nibabel.load(check["file"]).dataobj)
    X, Y, Z = check["dims"]
    if tuple(data.shape) != (X, Y, Z):
        fail(f"{check['file']}: shape {data.shape}")
        return
    expected = numpy.zeros((X, Y, Z), dtype=numpy.int64)
    for x, y, z, value in check["expected"]:
        expected[x, Y - 1 - y, Z - 1 - z] = value
    if not numpy.array_equal(data.astype(numpy.int64), expected):
        fail(f"{check['file']}: voxels differ at {numpy.argwhere(data != expected)[:5].tolist()}")


def pattern(kind, dims):
    x, y, z = numpy.meshgrid(*(numpy.arange(n, dtype=numpy.int32) for n in dims), indexing="ij", sparse=True)
    if kind == "A":
        return (x + 3 * y + 7 * z) % 11
    return numpy.where((5 * x + y + 2 * z) % 13 == 0, 9, 0)


def check_patterns(check):
    dims = check["dims"]
    # File voxel (i, j, k) holds label-map voxel (i, Y-1-j, Z-1-k).
    expected = {kind: numpy.ascontiguousarray(pattern(kind, dims)[:, ::-1, ::-1], dtype=numpy.int32)
                for kind in ("A", "B")}
    for path in check["files"]:
        if not gzip_ok(path):
            fail(f"{path}: gzip -t failed")
            continue
        data = numpy.asanyarray(nibabel.load(path).dataobj)
        if not any(numpy.array_equal(data, e) for e in expected.values()):
            fail(f"{path}: holds neither pattern")


def check_same(check):
    image, reference = nibabel.load(check["file"]), nibabel.load(check["reference"])
    data, expected = numpy.asanyarray(image.dataobj), numpy.asanyarray(reference.dataobj)
    if data.shape != expected.shape or not numpy.array_equal(data, expected):
        fail(f"{check['file']}: voxels differ from {check['reference']}")
    if not numpy.allclose(image.affine, reference.affine, atol=1e-4):
        fail(f"{check['file']}: affine {image.affine.tolist()}, {check['reference']} has {reference.affine.tolist()}")
    if label_table(image) != label_table(reference):
        fail(f"{check['file']}: label table {label_table(image)}, reference {label_table(reference)}")


def check_near(check):
    image = nibabel.load(check["file"])
    data = numpy.asanyarray(image.dataobj)
    for point in check["points"]:
        found = numpy.argwhere(data == point["value"])
        if len(found) != 1:
            fail(f"{check['file']}: value {point['value']} labels {len(found)} voxels")
            continue
        ras = (image.affine @ numpy.append(found[0].astype(float), 1.0))[:3]
        lps = numpy.array([-ras[0], -ras[1], ras[2]])
        off = float(numpy.linalg.norm(lps - numpy.array(point["lps"])))
        if off > point["within"]:
            fail(f"{check['file']}: value {point['value']} lies at {lps.tolist()}, {off:.3f} mm from {point['lps']}")


def check_pixels(check):
    image = nibabel.load(check["file"])
    data = numpy.asanyarray(image.dataobj)
    inverse = numpy.linalg.inv(image.affine)
    half_diagonal = 0.5 * float(numpy.linalg.norm(image.header.get_zooms()[:3]))
    for point in check["points"]:
        ras = world_ras(point["dicom"], point["column"], point["row"])
        index = numpy.rint((inverse @ numpy.append(ras, 1.0))[:3]).astype(int)
        if numpy.any(index < 0) or numpy.any(index >= numpy.array(data.shape[:3])):
            fail(f"{check['file']}: {point} lies outside, at {index.tolist()}")
            continue
        found = int(data[tuple(index)])
        if found != point["value"]:
            fail(f"{check['file']}: the voxel nearest {point} at {index.tolist()} holds {found}")
        labelled = numpy.argwhere(data == point["value"])
        places = (image.affine @ numpy.c_[labelled, numpy.ones(len(labelled))].T)[:3].T
        farthest = float(numpy.max(numpy.linalg.norm(places - ras, axis=1))) if len(places) else 0.0
        if farthest > point["radius"] + half_diagonal:
            fail(f"{check['file']}: value {point['value']} reaches {farthest:.3f} mm from {point}")


def main():
    with open(sys.argv[1], encoding="utf-8") as handle:
        request = json.load(handle)
    for check in request["checks"]:
        try:
            {"world": check_world, "patterns": check_patterns, "labels": check_labels, "voxels": check_voxels,
             "same": check_same, "near": check_near,
             "pixels": check_pixels}[check["kind"]](check)
        except Exception as error:  # a file nibabel cannot read is a failure, not a crash
            fail(f"{check.get('file', check.get('files'))}: {type(error).__name__}: {error}")
    for line in failures:
        print(line)
    print("checked", len(request["checks"]), "failures", len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
