#!/usr/bin/python3
"""Label maps as other tools write them, placed on a DICOM series by nibabel and pydicom alone.

Reads the request (JSON) named on the command line:
  {"dicom": [paths], "folder": output folder,
   "marks": [{"dicom": path, "column": c, "row": r, "value": v}]}
and writes into the folder, each with the label table of this system's files (so values stay
values), label maps that put the marks at the world positions pydicom gives them:
  plain.nii.gz      uint8, the series' own voxel grid, sform only (nibabel's default)
  canonical.nii.gz  int16, the same after nibabel.as_closest_canonical (axes reordered/flipped)
  qfac.nii          float32, slices stored in reverse, qform only, qfac (pixdim[0]) -1
  sform_wins.nii.gz the plain grid in the sform, a qform three voxels away: the sform counts
  nearly.nii.gz     placed 0.05 voxel off along the rows: within the tolerance
and label maps that do not lie on the series' grid:
  shifted.nii.gz    one voxel along the columns
  half.nii.gz       half a voxel along the columns
  rotated.nii.gz    turned 5 degrees about the slice normal through the grid's centre
  spacing.nii.gz    voxels 1.25 times as wide, same count
  short.nii.gz      one slice fewer
Prints "ok" when every file was written.
"""

import json
import sys

import nibabel
import numpy
import pydicom

XML = (b'<?xml version="1.0" encoding="UTF-8"?><CaretExtension><LabelTable>'
       b'<Label Key="1">One</Label><Label Key="2">Two</Label><Label Key="3">Three</Label>'
       b'</LabelTable></CaretExtension>\n')
LPS_TO_RAS = numpy.diag([-1.0, -1.0, 1.0])


def series_grid(paths):
    """The series' voxel grid: datasets sorted along the normal and the index-to-RAS affine."""
    datasets = {p: pydicom.dcmread(p, stop_before_pixels=True) for p in paths}
    first = next(iter(datasets.values()))
    orientation = numpy.array([float(v) for v in first.ImageOrientationPatient])
    along_row, along_column = orientation[:3], orientation[3:]
    normal = numpy.cross(along_row, along_column)
    position = {p: numpy.array([float(v) for v in d.ImagePositionPatient]) for p, d in datasets.items()}
    ordered = sorted(paths, key=lambda p: float(numpy.dot(position[p], normal)))
    row_spacing, column_spacing = (float(v) for v in first.PixelSpacing)
    step = (position[ordered[-1]] - position[ordered[0]]) / (len(ordered) - 1)
    affine = numpy.eye(4)
    affine[:3, 0] = LPS_TO_RAS @ (along_row * column_spacing)
    affine[:3, 1] = LPS_TO_RAS @ (along_column * row_spacing)
    affine[:3, 2] = LPS_TO_RAS @ step
    affine[:3, 3] = LPS_TO_RAS @ position[ordered[0]]
    shape = (int(first.Columns), int(first.Rows), len(ordered))
    return ordered, affine, shape


def save(image, path):
    image.header.extensions.append(nibabel.nifti1.Nifti1Extension(6, XML))
    nibabel.save(image, path)


def sform_image(data, affine, dtype):
    image = nibabel.Nifti1Image(data.astype(dtype), affine)
    image.header.set_data_dtype(dtype)
    return image


def main():
    with open(sys.argv[1], encoding="utf-8") as handle:
        request = json.load(handle)
    folder = request["folder"]
    ordered, affine, shape = series_grid(request["dicom"])
    data = numpy.zeros(shape, dtype=numpy.int32)
    for mark in request["marks"]:
        data[mark["column"], mark["row"], ordered.index(mark["dicom"])] = mark["value"]

    save(sform_image(data, affine, numpy.uint8), f"{folder}/plain.nii.gz")

    canonical = nibabel.as_closest_canonical(sform_image(data, affine, numpy.int16))
    assert not numpy.allclose(canonical.affine, affine), "the series is already in RAS order"
    save(canonical, f"{folder}/canonical.nii.gz")

    reversed_affine = affine.copy()
    reversed_affine[:3, 2] = -affine[:3, 2]
    reversed_affine[:3, 3] = (affine @ [0, 0, shape[2] - 1, 1])[:3]
    assert numpy.linalg.det(reversed_affine[:3, :3]) < 0
    qfac = nibabel.Nifti1Image(numpy.ascontiguousarray(data[:, :, ::-1]).astype(numpy.float32), None)
    qfac.header.set_data_dtype(numpy.float32)
    qfac.header.set_qform(reversed_affine, code=1)
    qfac.header.set_sform(reversed_affine, code=0)
    assert qfac.header["pixdim"][0] == -1 and int(qfac.header["sform_code"]) == 0
    save(qfac, f"{folder}/qfac.nii")

    def moved(columns=0.0, rows=0.0):
        result = affine.copy()
        result[:3, 3] += columns * affine[:3, 0] + rows * affine[:3, 1]
        return result

    wins = sform_image(data, affine, numpy.int16)
    wins.header.set_sform(affine, code=1)
    wins.header.set_qform(moved(columns=3.0), code=1)
    save(wins, f"{folder}/sform_wins.nii.gz")
    save(sform_image(data, moved(rows=0.05), numpy.int16), f"{folder}/nearly.nii.gz")

    save(sform_image(data, moved(columns=1.0), numpy.int16), f"{folder}/shifted.nii.gz")
    save(sform_image(data, moved(columns=0.5), numpy.int16), f"{folder}/half.nii.gz")
    angle = numpy.radians(5.0)
    normal = affine[:3, 2] / numpy.linalg.norm(affine[:3, 2])
    k = numpy.array([[0, -normal[2], normal[1]], [normal[2], 0, -normal[0]], [-normal[1], normal[0], 0]])
    turn = numpy.eye(3) + numpy.sin(angle) * k + (1 - numpy.cos(angle)) * (k @ k)
    centre = (affine @ [(shape[0] - 1) / 2, (shape[1] - 1) / 2, 0, 1])[:3]
    rotated = affine.copy()
    rotated[:3, :3] = turn @ affine[:3, :3]
    rotated[:3, 3] = centre + turn @ (affine[:3, 3] - centre)
    save(sform_image(data, rotated, numpy.int16), f"{folder}/rotated.nii.gz")
    wide = affine.copy()
    wide[:3, 0] *= 1.25
    save(sform_image(data, wide, numpy.int16), f"{folder}/spacing.nii.gz")
    save(sform_image(data[:, :, :-1], affine, numpy.int16), f"{folder}/short.nii.gz")
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
