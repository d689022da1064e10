"""Writes JPEG-LS images whose streams take the forms T.87 allows beyond what encoders commonly write,
and forms dcmtk reads though T.87's parameters do not decode them, each with the samples it must
decode to. Usage: jpegls_stream_forms.py OUT.

dcmtk's encoder (dcmcjpls) writes the streams; they are then edited byte by byte: preset segments with
a highest value of their own (1, 2, half the range, 65535 over 8-bit samples), mapping-table segments,
mapping-table and component ids, a point transform. Streams written by T.87's rules with a highest
value of their own come from jpegls_writer.py. The reference is dcmtk's decode (dcmdjpls) where dcmtk
reads the stream, checked to equal the source samples; the source samples where only T.87's reading
decodes it (dcmtk refuses those).

Prints one line per file, tab-separated: the file's relative path, the case name, "ok" and the
relative path of the reference samples (little endian), or "refused"; then the relative path of the
bare stream and the bytes per sample.
"""
import os
import subprocess
import sys

import numpy as np
import pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.encaps import encapsulate, generate_pixel_data_frame
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from jpegls_writer import encode, mapping_table  # noqa: E402

OUT = sys.argv[1]
rng = np.random.default_rng(104)


def source(name, rows, columns, bits, colour=False, maxval=None):
    """Blocks, a ramp and noise within [0, maxval]."""
    top = maxval if maxval is not None else (1 << bits) - 1
    shape = (rows, columns, 3) if colour else (rows, columns)
    a = np.zeros(shape, np.int64)
    third = columns // 3
    a[:, :third] = top // 3
    ramp = (np.arange(rows * third).reshape(rows, third) * 37) % (top + 1)
    a[:, third:2 * third] = ramp[..., None] if colour else ramp
    a[:, 2 * third:] = rng.integers(0, top + 1, a[:, 2 * third:].shape)
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    path = os.path.join(OUT, name + '.dcm')
    ds = FileDataset(path, {}, file_meta=meta, preamble=b'\0' * 128)
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.PatientName = 'Forms^JpegLs'
    ds.PatientID = 'JLS'
    ds.StudyInstanceUID = generate_uid()
    ds.SeriesInstanceUID = generate_uid()
    ds.Modality = 'OT'
    ds.Rows, ds.Columns = rows, columns
    ds.SamplesPerPixel = 3 if colour else 1
    ds.PhotometricInterpretation = 'RGB' if colour else 'MONOCHROME2'
    if colour:
        ds.PlanarConfiguration = 0
    ds.BitsAllocated = 8 if bits <= 8 else 16
    ds.BitsStored = bits
    ds.HighBit = bits - 1
    ds.PixelRepresentation = 0
    ds.PixelData = a.astype(np.uint8 if bits <= 8 else np.uint16).tobytes()
    ds.save_as(path, write_like_original=False)
    return path, a


def run(*command):
    return subprocess.run(command, capture_output=True, text=True)


def compressed(path, name, *options):
    out = os.path.join(OUT, name + '.dcm')
    result = run('dcmcjpls', *options, path, out)
    if result.returncode:
        sys.exit('dcmcjpls %s: %s' % (name, result.stderr))
    return out


def stream_of(path):
    """The frame's stream, without the byte that pads it to even length."""
    s = next(generate_pixel_data_frame(pydicom.dcmread(path).PixelData))
    return s[:s.rindex(b'\xFF\xD9') + 2]


def sos_at(s):
    return s.index(b'\xFF\xDA')


def preset(maxval, thresholds=(0, 0, 0), reset=0):
    fields = (maxval, *thresholds, reset)
    return b'\xFF\xF8\x00\x0D\x01' + b''.join(v.to_bytes(2, 'big') for v in fields)


def with_preset(s, segment):
    """The stream with its preset segment (if any) replaced by segment, before its first scan."""
    at = sos_at(s)
    lse = s.find(b'\xFF\xF8\x00\x0D\x01', 0, at)
    if lse >= 0:
        return s[:lse] + segment + s[lse + 15:]
    return s[:at] + segment + s[at:]


def scan_edited(s, **fields):
    """The first scan header with fields changed: ids (list), tables (list), pt."""
    at = sos_at(s)
    header = bytearray(s[at:at + 4 + s[at + 2] * 256 + s[at + 3] - 2])
    count = header[4]
    for i, value in enumerate(fields.get('ids', [])):
        header[5 + 2 * i] = value
    for i, value in enumerate(fields.get('tables', [])):
        header[6 + 2 * i] = value
    if 'pt' in fields:
        header[7 + 2 * count] = fields['pt']
    return s[:at] + bytes(header) + s[at + len(header):]


def frame_ids_edited(s, ids):
    h = bytearray(s)
    for i, value in enumerate(ids):
        h[2 + 4 + 6 + 3 * i] = value
    return bytes(h)


cases = []


def case(name, base, stream, expect, samples):
    cases.append((name, base, stream, expect, samples))


grey_path, grey = source('grey8', 19, 23, 8)
grey_jls = compressed(grey_path, 'grey8-jls')
g = stream_of(grey_jls)
colour_path, colour = source('rgb8', 13, 17, 8, colour=True)
colour_line = compressed(colour_path, 'rgb8-line', '+il')
colour_none = compressed(colour_path, 'rgb8-none', '+in')
colour_sample = compressed(colour_path, 'rgb8-sample', '+is')
wide_path, wide = source('grey12', 17, 21, 12)
wide_raw = compressed(wide_path, 'grey12-jls')  # written at 16 bits with MAXVAL 65535
wide_cooked = compressed(wide_path, 'grey12-cooked', '+pc')  # written at 12 bits

# Preset segments with a highest value of their own over data written for 2^P - 1: dcmtk reads the
# data with 2^P - 1 whatever the segment says.
for maxval in (1, 2, 127, 128, 65535):
    case('8-bit, preset MAXVAL %d' % maxval, grey_jls, with_preset(g, preset(maxval)), 'dcmtk', grey)
case('8-bit, preset MAXVAL 1, thresholds 3/7/21', grey_jls, with_preset(g, preset(1, (3, 7, 21))), 'dcmtk', grey)
for maxval in (1, 2048, 32767):
    case('16-bit words of 12 bits, preset MAXVAL %d' % maxval, wide_raw,
         with_preset(stream_of(wide_raw), preset(maxval, (18, 67, 276), 64)), 'dcmtk', wide)
case('12-bit, preset MAXVAL 2047', wide_cooked, with_preset(stream_of(wide_cooked), preset(2047)), 'dcmtk', wide)
case('colour, lines, preset MAXVAL 2', colour_line, with_preset(stream_of(colour_line), preset(2)), 'dcmtk', colour)

# Mapping tables are not applied: dcmtk shows the indices.
reverse = mapping_table(5, [255 - i for i in range(256)])
at = sos_at(g)
case('mapping table, named by the scan', grey_jls, scan_edited(g[:at] + reverse + g[at:], tables=[5]), 'dcmtk', grey)
case('mapping table, not named', grey_jls, g[:at] + reverse + g[at:], 'dcmtk', grey)
continued = reverse + b'\xFF\xF8\x00\x08\x03\x05\x01\x10\x20\x30'
case('mapping table and its continuation', grey_jls, scan_edited(g[:at] + continued + g[at:], tables=[5]), 'dcmtk', grey)
case('mapping-table id 9, no table', grey_jls, scan_edited(g, tables=[9]), 'dcmtk', grey)
wide16 = mapping_table(9, [4095 - 16 * i for i in range(256)], 2)
case('mapping table of 16-bit entries, id 9', grey_jls, scan_edited(g[:at] + wide16 + g[at:], tables=[9]), 'dcmtk', grey)

# Component ids.
case('scan names component 9, the frame 1', grey_jls, scan_edited(g, ids=[9]), 'dcmtk', grey)
case('frame and scan name component 9', grey_jls, frame_ids_edited(scan_edited(g, ids=[9]), [9]), 'dcmtk', grey)
line = stream_of(colour_line)
case('colour, lines, components 9, 200, 255', colour_line,
     frame_ids_edited(scan_edited(line, ids=[9, 200, 255]), [9, 200, 255]), 'dcmtk', colour)
case('colour, samples, scan names 7, 8, 9', colour_sample, scan_edited(stream_of(colour_sample), ids=[7, 8, 9]), 'dcmtk', colour)
none = stream_of(colour_none)
renamed = bytearray(none)
for i, position in enumerate(p for p in range(len(none) - 1) if none[p] == 0xFF and none[p + 1] == 0xDA):
    renamed[position + 5] = 9 + i
case('colour, no interleave, scans name 9, 10, 11', colour_none, bytes(renamed), 'dcmtk', colour)

# Point transforms are not applied.
case('point transform 15', grey_jls, scan_edited(g, pt=15), 'dcmtk', grey)
case('colour, lines, point transform 15', colour_line, scan_edited(line, pt=15), 'dcmtk', colour)

# Samples of fewer than 8 bits, as dcmtk writes them (its thresholds differ from T.87's there).
for bits in (6, 7):
    path, samples = source('grey%d' % bits, 11, 14, bits)
    cooked = compressed(path, 'grey%d-cooked' % bits, '+pc')
    case('%d-bit samples written by dcmtk' % bits, cooked, stream_of(cooked), 'dcmtk', samples)

# Written by T.87's rules with a highest value of their own: dcmtk does not read them.
for maxval, precision in ((1, 8), (2, 8), (63, 8), (127, 8), (200, 8), (1000, 12), (4095, 16)):
    base = grey_jls if precision == 8 else wide_raw
    rows, columns = (19, 23) if precision == 8 else (17, 21)
    _, samples = source('t87-%d-%d' % (maxval, precision), rows, columns, 8 if precision == 8 else 12,
                        maxval=maxval)
    case('T.87 stream, %d bits, MAXVAL %d' % (precision, maxval), base,
         encode(samples.tolist(), precision, maxval=maxval), 't87', samples)
_, samples = source('t87-ids', 19, 23, 8, maxval=100)
case('T.87 stream, MAXVAL 100, component 9, point transform 3, mapping table 9', grey_jls,
     encode(samples.tolist(), 8, maxval=100, component_id=9, table_id=9, point_transform=3,
            before_scan=mapping_table(9, list(range(101)))), 't87', samples)

# Restart intervals (dcmtk does not read them): each interval coded afresh after its marker.
for interval, thresholds, reset in ((1, (0, 0, 0), 0), (5, (0, 0, 0), 0), (4, (5, 9, 30), 7), (19, (0, 0, 0), 0)):
    _, samples = source('t87-restart-%d' % interval, 19, 23, 8)
    case('T.87 stream, restart interval %d, thresholds %s, reset %d' % (interval, thresholds, reset), grey_jls,
         encode(samples.tolist(), 8, thresholds=thresholds, reset=reset, restart_interval=interval), 't87', samples)
_, samples = source('t87-restart-wide', 17, 21, 12)
case('T.87 stream, 12 bits, restart interval 3', wide_cooked,
     encode(samples.tolist(), 12, restart_interval=3), 't87', samples)

# What T.87 forbids and dcmtk does not read either.
case('preset thresholds out of order', grey_jls, with_preset(g, preset(0, (30, 9, 5))), 'refused', None)
case('interleave mode 3', grey_jls, g[:sos_at(g) + 8] + b'\x03' + g[sos_at(g) + 9:], 'refused', None)
restarts = encode(grey.tolist(), 8, restart_interval=2)
second = restarts.index(b'\xFF\xD1')
case('restart markers out of turn', grey_jls, restarts[:second + 1] + b'\xD5' + restarts[second + 2:], 'refused', None)

for n, (name, base, stream, expect, samples) in enumerate(cases):
    ds = pydicom.dcmread(base)
    bytes_per_sample = ds.BitsAllocated // 8
    ds.PixelData = encapsulate([stream + (b'\0' if len(stream) % 2 else b'')])
    ds['PixelData'].is_undefined_length = True
    ds.SOPInstanceUID = generate_uid()
    ds.SeriesInstanceUID = generate_uid()
    relative = 'form%02d.dcm' % n
    path = os.path.join(OUT, relative)
    ds.save_as(path)
    stream_path = 'form%02d.jls' % n
    with open(os.path.join(OUT, stream_path), 'wb') as f:
        f.write(stream)
    decoded = run('dcmdjpls', path, path + '.plain')
    if expect == 'refused':
        if decoded.returncode == 0:
            sys.exit('dcmtk reads %s' % name)
        print('\t'.join([relative, name, 'refused', '', stream_path, str(bytes_per_sample)]))
        continue
    expected = samples
    if expect == 'dcmtk':
        if decoded.returncode:
            sys.exit('dcmtk does not read %s: %s' % (name, decoded.stderr))
        plain = pydicom.dcmread(path + '.plain')
        if not np.array_equal(plain.pixel_array, expected):
            sys.exit('dcmtk decodes %s to other samples' % name)
        reference = plain.PixelData[:expected.size * bytes_per_sample]  # without the padding to even length
    else:
        if decoded.returncode == 0:
            sys.exit('dcmtk reads %s' % name)  # the case would not show what it is for
        reference = expected.astype(np.uint8 if bytes_per_sample == 1 else np.uint16).tobytes()
    if os.path.exists(path + '.plain'):
        os.remove(path + '.plain')
    reference_path = relative + '.samples'
    with open(os.path.join(OUT, reference_path), 'wb') as f:
        f.write(reference)
    print('\t'.join([relative, name, 'ok', reference_path, stream_path, str(bytes_per_sample)]))
