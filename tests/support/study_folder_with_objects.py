"""Writes a study folder as real studies come: a CT series beside objects that hold no image,
and files that are broken in the ways real folders are. Usage: study_folder_with_objects.py OUT.

Prints one line per file: relative path, then what the viewer must make of it:
  image                  a CT slice that imports
  noimage KIND           a DICOM object without an image, KIND as the viewer names it
  refused                damaged or contradictory: not DICOM the viewer can read
"""
import os
import sys
import warnings

import numpy as np
import pydicom
from pydicom.dataset import Dataset
from pydicom.sequence import Sequence
from pydicom.uid import generate_uid

from ct_slice_attributes import fill_ct_slice
from dicom_data_set import new_data_set

warnings.simplefilter("ignore")  # pydicom warns about the deliberately odd values
out = sys.argv[1]
study = generate_uid()
frame_of_reference = generate_uid()
listing = []


def base(sop_class, modality, series, number):
    ds = new_data_set(sop_class)
    ds.StudyInstanceUID = study
    ds.SeriesInstanceUID = series
    ds.PatientName = "Objects^Folder"
    ds.PatientID = "OBJ1"
    ds.StudyDate = "20240102"
    ds.StudyTime = "101010"
    ds.Modality = modality
    ds.SeriesNumber = number
    ds.InstanceNumber = 1
    return ds


def save(ds, name, outcome, as_given=False):
    """as_given: the file meta as it stands (pydicom otherwise fills it from the data set)."""
    path = os.path.join(out, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if as_given:
        ds.file_meta.FileMetaInformationGroupLength = 0  # pydicom writes the real length
        ds.file_meta.FileMetaInformationVersion = b"\0\1"
    ds.save_as(path, write_like_original=as_given)
    listing.append((name, outcome))
    return path


def code(value, scheme, meaning):
    item = Dataset()
    item.CodeValue = value
    item.CodingSchemeDesignator = scheme
    item.CodeMeaning = meaning
    return item


def ct_slice(series, index, sop_class="1.2.840.10008.5.1.4.1.1.2", modality="CT", pixels=True):
    ds = base(sop_class, modality, series, 1)
    ds.InstanceNumber = index + 1
    ds.FrameOfReferenceUID = frame_of_reference
    fill_ct_slice(ds, 16, 12, [0, 0, 2.5 * index], [0.7, 0.7], 2.5)
    if pixels:
        values = (np.arange(16 * 12, dtype=np.int16).reshape(16, 12) * (index + 3)) - 200
        ds.PixelData = values.tobytes()
    return ds


def report(ds):
    ds.ValueType = "CONTAINER"
    ds.ContinuityOfContent = "SEPARATE"
    ds.ConceptNameCodeSequence = Sequence([code("18748-4", "LN", "Diagnostic Imaging Report")])
    text = Dataset()
    text.RelationshipType = "CONTAINS"
    text.ValueType = "TEXT"
    text.ConceptNameCodeSequence = Sequence([code("121071", "DCM", "Finding")])
    text.TextValue = "No acute findings."
    ds.ContentSequence = Sequence([text])
    return ds


ct_series = generate_uid()
for i in range(3):
    save(ct_slice(ct_series, i), "ct/slice%d.dcm" % (i + 1), "image")

save(report(base("1.2.840.10008.5.1.4.1.1.88.33", "SR", generate_uid(), 2)), "sr.dcm", "noimage structuredReport")

plan = base("1.2.840.10008.5.1.4.1.1.481.5", "RTPLAN", generate_uid(), 3)
plan.RTPlanLabel = "PLAN1"
plan.RTPlanGeometry = "PATIENT"
beam = Dataset()
beam.BeamNumber = 1
beam.BeamName = "AP"
point = Dataset()
point.ControlPointIndex = 0
point.GantryAngle = 0
beam.ControlPointSequence = Sequence([point])
plan.BeamSequence = Sequence([beam])
save(plan, "rtplan.dcm", "noimage rtPlan")

structures = base("1.2.840.10008.5.1.4.1.1.481.3", "RTSTRUCT", generate_uid(), 4)
structures.StructureSetLabel = "STRUCTS"
roi = Dataset()
roi.ROINumber = 1
roi.ROIName = "Liver"
roi.ReferencedFrameOfReferenceUID = frame_of_reference
structures.StructureSetROISequence = Sequence([roi])
contour = Dataset()
contour.ContourGeometricType = "CLOSED_PLANAR"
contour.NumberOfContourPoints = 3
contour.ContourData = [0, 0, 0, 5, 0, 0, 5, 5, 0]
roi_contour = Dataset()
roi_contour.ReferencedROINumber = 1
roi_contour.ContourSequence = Sequence([contour])
structures.ROIContourSequence = Sequence([roi_contour])
save(structures, "rtstruct.dcm", "noimage rtStructureSet")

ecg = base("1.2.840.10008.5.1.4.1.1.9.1.1", "ECG", generate_uid(), 5)
group = Dataset()
group.WaveformOriginality = "ORIGINAL"
group.NumberOfWaveformChannels = 12
group.NumberOfWaveformSamples = 50
group.SamplingFrequency = 500
channels = []
for lead in ["I", "II", "III", "aVR", "aVL", "aVF", "V1", "V2", "V3", "V4", "V5", "V6"]:
    channel = Dataset()
    channel.ChannelSourceSequence = Sequence([code(lead, "MDC", "Lead " + lead)])
    channel.ChannelSensitivity = 1
    channels.append(channel)
group.ChannelDefinitionSequence = Sequence(channels)
group.WaveformBitsAllocated = 16
group.WaveformSampleInterpretation = "SS"
group.WaveformData = (np.arange(50 * 12, dtype=np.int16) % 97).tobytes()
ecg.WaveformSequence = Sequence([group])
save(ecg, "ecg.dcm", "noimage waveform")

pdf = base("1.2.840.10008.5.1.4.1.1.104.1", "DOC", generate_uid(), 6)
pdf.MIMETypeOfEncapsulatedDocument = "application/pdf"
pdf.DocumentTitle = "Referral"
pdf.EncapsulatedDocument = b"%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"
save(pdf, "referral.dcm", "noimage encapsulatedDocument")

state = base("1.2.840.10008.5.1.4.1.1.11.1", "PR", generate_uid(), 7)
state.ContentLabel = "WINDOW"
state.PresentationCreationDate = "20240102"
referenced = Dataset()
referenced.SeriesInstanceUID = ct_series
image = Dataset()
image.ReferencedSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
image.ReferencedSOPInstanceUID = generate_uid()
referenced.ReferencedImageSequence = Sequence([image])
state.ReferencedSeriesSequence = Sequence([referenced])
save(state, "state.dcm", "noimage presentationState")

selection = report(base("1.2.840.10008.5.1.4.1.1.88.59", "KO", generate_uid(), 8))
selection.ConceptNameCodeSequence = Sequence([code("113000", "DCM", "Of Interest")])
save(selection, "kos.dcm", "noimage keyObjectSelection")

# Bad input: cut inside its pixel data; an image under a report's class; a report's content under
# an image class; an image class without pixel data; a data set that contradicts its file meta.
whole = save(ct_slice(generate_uid(), 0), "bad/truncated.dcm", "refused")
with open(whole, "rb") as f:
    data = f.read()
with open(whole, "wb") as f:
    f.write(data[: len(data) - 200])
save(ct_slice(generate_uid(), 0, "1.2.840.10008.5.1.4.1.1.88.11", "SR"), "bad/image_as_report.dcm",
     "noimage structuredReport")
save(report(base("1.2.840.10008.5.1.4.1.1.2", "CT", generate_uid(), 9)), "bad/report_as_image.dcm",
     "noimage noPixelData")
save(ct_slice(generate_uid(), 0, pixels=False), "bad/image_without_pixels.dcm", "noimage noPixelData")
contradiction = report(base("1.2.840.10008.5.1.4.1.1.88.33", "SR", generate_uid(), 10))
contradiction.file_meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
save(contradiction, "bad/meta_contradicts.dcm", "refused", as_given=True)

# No SOP class anywhere and a Modality whose NUL padding makes GDCM guess Surface Segmentation, a
# class it does not read as an image: GDCM's own image read asserts on this file.
guessed = ct_slice(generate_uid(), 0)
del guessed.SOPClassUID
del guessed.file_meta.MediaStorageSOPClassUID
del guessed.file_meta.MediaStorageSOPInstanceUID
guessed.add_new(0x00080060, "CS", b"SEG\x00")
save(guessed, "bad/modality_guess.dcm", "noimage other", as_given=True)

for name, outcome in listing:
    print(name + "\t" + outcome)
