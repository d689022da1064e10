# Files as discs and older exports carry them, written at test time: a multi-frame XA cine and an
# MR slice, each a plain image that every reader decodes. The test adds curves (dcmodify), zero
# padding and garbage itself, and makes the disc's DICOMDIR with dcmmkdir.
# Usage: disc_export_files.py FOLDER; prints one file name a line.
import sys, os
import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
study = generate_uid()


def write(name, sop_class, modality, pixels, series, number):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    meta.ImplementationClassUID = generate_uid()
    ds = FileDataset(name, {}, file_meta=meta, preamble=b"\0" * 128)
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID = study
    ds.SeriesInstanceUID = series
    ds.PatientName = "Disc^Export"
    ds.PatientID = "DISC1"
    ds.StudyDate = "20240102"
    ds.StudyTime = "101500"
    ds.StudyID = "1"
    ds.AccessionNumber = ""
    ds.ReferringPhysicianName = ""
    ds.Modality = modality
    ds.SeriesNumber = number
    ds.InstanceNumber = 1
    ds.ImagePositionPatient = [0, 0, 0]
    ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    ds.PixelSpacing = [0.5, 0.5]
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = pixels.dtype.itemsize * 8
    ds.BitsStored = ds.BitsAllocated
    ds.HighBit = ds.BitsStored - 1
    ds.PixelRepresentation = 0
    if pixels.ndim == 3:
        ds.NumberOfFrames = pixels.shape[0]
        ds.FrameIncrementPointer = pydicom.tag.Tag(0x0018, 0x1063)
        ds.FrameTime = 33.3
    ds.Rows, ds.Columns = pixels.shape[-2], pixels.shape[-1]
    ds.PixelData = pixels.tobytes()
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(os.path.join(folder, name), write_like_original=False)
    print(name)


rng = np.random.default_rng(7)
cine = rng.integers(0, 255, size=(12, 24, 32), dtype=np.uint8)
write("XACINE", "1.2.840.10008.5.1.4.1.1.12.1", "XA", cine, generate_uid(), 1)
mr = (np.arange(20 * 28, dtype=np.uint16).reshape(20, 28) * 37 % 4096).astype(np.uint16)
write("MRSLICE", "1.2.840.10008.5.1.4.1.1.4", "MR", mr, generate_uid(), 2)
