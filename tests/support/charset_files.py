"""Writes one small CT image per Specific Character Set, its texts encoded by pydicom's own
encoder (or, where the case is about bytes an encoder would not write, the bytes given), and
reads every file back with pydicom. Usage: charset_files.py OUT.

Prints one JSON object per line: the file's path, its character set, and for each text attribute
the text expected and whether that is pydicom's reading of the file. The text expected is the
text encoded, or pydicom's reading where only bytes were given; where bytes come with their text,
pydicom 2.3 is known to misread them (it writes and reads GB 2312 without its escape sequence and
lacks ISO_IR 203), and the text is the one of Python's own codec.
"""
import json
import os
import sys
import warnings

import numpy as np
import pydicom
from pydicom.uid import generate_uid

from ct_slice_attributes import fill_ct_slice
from dicom_data_set import new_data_set

warnings.simplefilter("ignore")  # pydicom warns about the unknown term on purpose
out = sys.argv[1]
os.makedirs(out, exist_ok=True)

ATTRIBUTES = {
    "PatientName": ("PN", 0x00100010),
    "StudyDescription": ("LO", 0x00081030),
    "SeriesDescription": ("LO", 0x0008103E),
    "ImageComments": ("LT", 0x00204000),
}



class BrokenEscape(bytes):
    """Bytes with an escape sequence cut short or unknown, written as they stand. The text expected
    is pydicom's reading with U+FFFD for the ESC of the broken sequence, which pydicom keeps."""


# name, Specific Character Set (None: no attribute), texts by attribute (str: encoded by pydicom;
# bytes: written as they stand; (bytes, str): written as they stand, meaning the text;
# BrokenEscape: see there)
CASES = [
    ("latin1", "ISO_IR 100", {"PatientName": "Müller^Jürgen", "StudyDescription": "Hôpital Saint-Éloi"}),
    ("latin2", "ISO_IR 101", {"PatientName": "Dvořák^Antonín", "StudyDescription": "Łódź Szpital"}),
    ("latin3", "ISO_IR 109", {"PatientName": "Ħaġar^Ċikku", "StudyDescription": "Sptar Ġenerali"}),
    ("latin4", "ISO_IR 110", {"PatientName": "Ķēniņš^Jānis", "StudyDescription": "Slimnīca"}),
    ("cyrillic", "ISO_IR 144",
     {"PatientName": "Иванов^Иван", "StudyDescription": "Грудная клетка", "SeriesDescription": "Аксиальная"}),
    ("arabic", "ISO_IR 127", {"PatientName": "قباني^لنزار", "StudyDescription": "صدر"}),
    ("greek", "ISO_IR 126", {"PatientName": "Διονυσιος", "StudyDescription": "Θώρακας"}),
    ("hebrew", "ISO_IR 138", {"PatientName": "שרון^דבורה", "StudyDescription": "חזה"}),
    ("latin5", "ISO_IR 148", {"PatientName": "Öztürk^Ayşe", "StudyDescription": "Göğüs"}),
    ("latin9", "ISO_IR 203",
     {"PatientName": ("Œuvre^Zoë".encode("iso8859_15"), "Œuvre^Zoë"),
      "StudyDescription": ("Coût 12 €".encode("iso8859_15"), "Coût 12 €")}),
    ("thai", "ISO_IR 166", {"PatientName": "ประเสริฐ^สมชาย", "StudyDescription": "ทรวงอก"}),
    ("jisx0201", "ISO_IR 13", {"PatientName": "ﾔﾏﾀﾞ^ﾀﾛｳ", "StudyDescription": "ｷｮｳﾌﾞ"}),
    ("utf8", "ISO_IR 192", {"PatientName": "Wang^XiaoDong=王^小東", "StudyDescription": "胸部 Грудь"}),
    ("gb18030", "GB18030",
     {"PatientName": "Wang^XiaoDong=王^小东", "StudyDescription": "胸部平扫", "SeriesDescription": "轴位"}),
    ("gbk", "GBK", {"PatientName": "王^小东", "StudyDescription": "腹部增强"}),
    ("iso2022_jis", "\\ISO 2022 IR 87",
     {"PatientName": "Yamada^Tarou=山田^太郎=やまだ^たろう", "StudyDescription": "胸部単純",
      "SeriesDescription": "軸位 ５ｍｍ", "ImageComments": "一行目\r\n二行目 line"}),
    ("iso2022_jis_katakana", "ISO 2022 IR 13\\ISO 2022 IR 87",
     {"PatientName": "ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう", "StudyDescription": "ｷｮｳﾌﾞ 胸部"}),
    ("iso2022_jis0212", "\\ISO 2022 IR 87\\ISO 2022 IR 159", {"PatientName": "Mori^Ogai=森^鷗外"}),
    ("iso2022_korean", "\\ISO 2022 IR 149",
     {"PatientName": "Hong^Gildong=洪^吉洞=홍^길동", "StudyDescription": "흉부 CT"}),
    ("iso2022_chinese", "\\ISO 2022 IR 58",
     {"PatientName": (b"Zhang^XiaoDong=\x1b$)A" + "张".encode("gb2312") + b"^\x1b$)A" + "小东".encode("gb2312"),
                      "Zhang^XiaoDong=张^小东"),
      "StudyDescription": (b"\x1b$)A" + "胸部".encode("gb2312") + b"\x1b(B CT", "胸部 CT")}),
    ("iso2022_cyrillic", "\\ISO 2022 IR 144", {"PatientName": "Петров^Пётр", "StudyDescription": "Голова"}),
    ("iso2022_latin_greek", "ISO 2022 IR 100\\ISO 2022 IR 126",
     {"PatientName": "Müller^Διονυσιος", "StudyDescription": "Kopf Κεφάλι"}),
    ("none", None, {"PatientName": "Müller^Jürgen", "StudyDescription": "Hôpital"}),
    ("unknown", "ISO_IR 999", {"PatientName": "Müller^Jürgen", "StudyDescription": "Hôpital"}),
    # Delimiters return to the first set: a component without its own escape sequence reads as
    # the default repertoire, and so does a line after CR LF.
    ("reset_pn", "\\ISO 2022 IR 149",
     {"PatientName": b"Hong^Gildong=\x1b$)C\xfb\xf3^\xd1\xce\xd4\xd7", "StudyDescription": "Reset"}),
    ("reset_lt", "ISO 2022 IR 100\\ISO 2022 IR 126",
     {"PatientName": "Reset^Lines", "ImageComments": b"\x1b-F\xc4\xe9\xef\r\n\xc4\xe9\xef"}),
    # Broken escape sequences: an ESC at the end, one before an unknown sequence, ESC $ without its
    # final byte, and an ESC where the set has no code extensions at all.
    ("escape_at_end", "\\ISO 2022 IR 87",
     {"PatientName": BrokenEscape(b"Suzuki^Hanako=\x1b$BNkLZ\x1b(B^\x1b$B2V;R\x1b(B\x1b"),
      "StudyDescription": "Escape at the end"}),
    ("escape_unknown", "ISO 2022 IR 100\\ISO 2022 IR 144",
     {"PatientName": BrokenEscape(b"M\xfcller^\x1b(ZHans"),
      "StudyDescription": BrokenEscape(b"\x1b-L\xb3\xde\xdb\xde\xd2\xd0 \x1b-QCT")}),
    ("escape_cut", "\\ISO 2022 IR 149",
     {"PatientName": BrokenEscape(b"Hong^Gildong=\x1b$)C\xc8\xab^\x1b$"), "StudyDescription": "Escape cut"}),
    ("escape_in_utf8", "ISO_IR 192",
     {"PatientName": BrokenEscape(b"M\xc3\xbcller\x1b$B^Hans"), "StudyDescription": "Escape in UTF-8"}),
]


def image(name, character_set):
    ds = new_data_set("1.2.840.10008.5.1.4.1.1.2")
    if character_set is not None:
        ds.SpecificCharacterSet = character_set.split("\\") if "\\" in character_set else character_set
    ds.StudyInstanceUID = generate_uid()
    ds.SeriesInstanceUID = generate_uid()
    ds.FrameOfReferenceUID = generate_uid()
    ds.PatientID = "CS-" + name
    ds.StudyDate = "20240102"
    ds.StudyTime = "101010"
    ds.Modality = "CT"
    ds.SeriesNumber = 1
    ds.InstanceNumber = 1
    fill_ct_slice(ds, 8, 8, [0, 0, 0], [0.7, 0.7], 2.5)
    ds.PixelData = (np.arange(64, dtype=np.int16).reshape(8, 8) * 10).tobytes()
    return ds


for name, character_set, texts in CASES:
    ds = image(name, character_set)
    ds.SeriesDescription = "Series " + name
    raw_values = {}
    for keyword, text in texts.items():
        vr, tag = ATTRIBUTES[keyword]
        raw = text[0] if isinstance(text, tuple) else text
        if isinstance(raw, bytes):
            # pydicom would decode and re-encode bytes it is given: an ASCII stand-in of the same
            # length is written and replaced in the file.
            padded = raw + (b" " if len(raw) % 2 else b"")
            stand_in = (b"%08X" % tag) * (len(padded) // 8 + 1)
            raw_values[stand_in[: len(padded)]] = padded
            setattr(ds, keyword, stand_in[: len(padded)].decode("ascii"))
        else:
            setattr(ds, keyword, text)
    path = os.path.join(out, name + ".dcm")
    ds.save_as(path, write_like_original=False)
    if raw_values:
        with open(path, "rb") as f:
            written = f.read()
        for stand_in, padded in raw_values.items():
            assert written.count(stand_in) == 1
            written = written.replace(stand_in, padded)
        with open(path, "wb") as f:
            f.write(written)

    read = pydicom.dcmread(path)
    line = {"path": path, "name": name, "characterSet": character_set, "texts": {}}
    for keyword in ["PatientName", "StudyDescription", "SeriesDescription", "ImageComments"]:
        if keyword not in read:
            continue
        text = texts.get(keyword, ds.SeriesDescription if keyword == "SeriesDescription" else None)
        pydicom_reading = str(read[keyword].value)
        if isinstance(text, BrokenEscape):
            assert "\x1b" in pydicom_reading
            expected = pydicom_reading.replace("\x1b", "\ufffd")
        else:
            expected = text[1] if isinstance(text, tuple) else text if isinstance(text, str) else pydicom_reading
        line["texts"][keyword] = {
            "expected": expected,
            "pydicom": pydicom_reading,
            "pydicomChecked": not isinstance(text, (tuple, BrokenEscape)),
        }
    print(json.dumps(line, ensure_ascii=False))
