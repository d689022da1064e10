#!/usr/bin/python3
# The plain program the 3D window is measured against, run as a process of its own beside the viewer:
# pydicom reads every file of a folder into one numpy volume (the stored values rescaled to
# Hounsfield units, slices ordered along their normal), and VTK's python bindings render it once with
# vtkGPUVolumeRayCastMapper in a visible window with the preset, sample distance and camera the 3D
# view starts with. Prints "velmora-startup plain-started <microseconds since the epoch>" as its first
# step, "velmora-startup plain-volume <microseconds>" with the volume read, and
# "velmora-startup plain-picture <microseconds>" once the picture is on the screen (rendered
# and finished), the lines the benchmark reads from the viewer too; then keeps its window until killed.
#
#   plain_pydicom_vtk_volume.py FOLDER SCENE_JSON
#
# SCENE_JSON holds width, height, sampleDistance, background, the preset's count-prefixed number lists
# (colorTransfer, scalarOpacity, gradientOpacity) and its shading numbers, the camera, and the
# window's place on the screen (x, y).
import json
import os
import sys
import time


def now_us():
    return int(time.time() * 1e6)


print("velmora-startup plain-started %d" % now_us(), flush=True)

import numpy as np  # noqa: E402
import pydicom  # noqa: E402
import vtk  # noqa: E402
from vtk.util import numpy_support  # noqa: E402


def numbers(text):
    values = [float(v) for v in text.split()]
    return values[1:1 + int(values[0])] if values else []


def read_volume(folder):
    files = [os.path.join(folder, name) for name in os.listdir(folder) if name.endswith(".dcm")]
    slices = [pydicom.dcmread(path) for path in files]
    first = slices[0]
    cosines = [float(v) for v in first.ImageOrientationPatient]
    row, column = np.array(cosines[:3]), np.array(cosines[3:])
    normal = np.cross(row, column)
    slices.sort(key=lambda s: float(np.dot(normal, [float(v) for v in s.ImagePositionPatient])))
    positions = [np.array([float(v) for v in s.ImagePositionPatient]) for s in slices]
    volume = np.empty((len(slices), int(first.Rows), int(first.Columns)), dtype=np.float32)
    for k, s in enumerate(slices):
        volume[k] = s.pixel_array * float(getattr(s, "RescaleSlope", 1.0)) + float(getattr(s, "RescaleIntercept", 0.0))
    spacing = [float(v) for v in first.PixelSpacing]
    between = float(np.linalg.norm(positions[1] - positions[0])) if len(positions) > 1 else 1.0
    image = vtk.vtkImageData()
    image.SetDimensions(int(first.Columns), int(first.Rows), len(slices))
    # PixelSpacing is row spacing (between rows), then column spacing.
    image.SetSpacing(spacing[1], spacing[0], between)
    image.SetOrigin(*positions[0])
    image.SetDirectionMatrix(row[0], column[0], normal[0], row[1], column[1], normal[1], row[2], column[2], normal[2])
    image.GetPointData().SetScalars(numpy_support.numpy_to_vtk(volume.ravel(), deep=False))
    return image, volume


def main():
    folder, scene_path = sys.argv[1], sys.argv[2]
    with open(scene_path) as f:
        scene = json.load(f)
    image, keep = read_volume(folder)
    print("velmora-startup plain-volume %d" % now_us(), flush=True)

    prop = vtk.vtkVolumeProperty()
    colour = vtk.vtkColorTransferFunction()
    c = numbers(scene["colorTransfer"])
    for i in range(0, len(c) - 3, 4):
        colour.AddRGBPoint(c[i], c[i + 1], c[i + 2], c[i + 3])
    opacity = vtk.vtkPiecewiseFunction()
    o = numbers(scene["scalarOpacity"])
    for i in range(0, len(o) - 1, 2):
        opacity.AddPoint(o[i], o[i + 1])
    gradient = vtk.vtkPiecewiseFunction()
    g = numbers(scene["gradientOpacity"])[:4]
    for i in range(0, len(g) - 1, 2):
        gradient.AddPoint(g[i], g[i + 1])
    prop.SetColor(colour)
    prop.SetScalarOpacity(opacity)
    prop.SetGradientOpacity(gradient)
    prop.SetInterpolationTypeToLinear()
    prop.SetShade(int(scene["shade"]))
    prop.SetAmbient(scene["ambient"])
    prop.SetDiffuse(scene["diffuse"])
    prop.SetSpecular(scene["specular"])
    prop.SetSpecularPower(scene["specularPower"])
    prop.SetScalarOpacityUnitDistance(scene["sampleDistance"])

    mapper = vtk.vtkGPUVolumeRayCastMapper()
    mapper.SetInputData(image)
    mapper.AutoAdjustSampleDistancesOff()
    mapper.SetSampleDistance(scene["sampleDistance"])
    mapper.UseJitteringOn()
    volume = vtk.vtkVolume()
    volume.SetMapper(mapper)
    volume.SetProperty(prop)

    renderer = vtk.vtkRenderer()
    renderer.SetBackground(*scene["background"])
    renderer.AddVolume(volume)
    camera = renderer.GetActiveCamera()
    camera.ParallelProjectionOn()
    camera.SetFocalPoint(*scene["focalPoint"])
    camera.SetPosition(*scene["position"])
    camera.SetViewUp(*scene["viewUp"])
    camera.SetParallelScale(scene["parallelScale"])
    renderer.ResetCameraClippingRange()

    window = vtk.vtkRenderWindow()
    window.SetSize(scene["width"], scene["height"])
    window.SetPosition(scene["x"], scene["y"])
    window.SetWindowName("plain VTK volume")
    window.SetMultiSamples(0)
    window.AddRenderer(renderer)
    window.Render()
    window.WaitForCompletion()
    print("velmora-startup plain-picture %d" % now_us(), flush=True)
    while True:
        time.sleep(3600)


main()
