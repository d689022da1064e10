// Writes small, valid DICOM files of every transfer syntax the viewer reads into a folder, and
// objects of the storage classes that hold no image (reports, plans, waveforms, documents): the
// seed corpus of the fuzz targets. Built by fuzz/build.sh; runs without arguments
// other than the output folder.
#include <gdcmAttribute.h>
#include <gdcmDataElement.h>
#include <gdcmImage.h>
#include <gdcmImageChangeTransferSyntax.h>
#include <gdcmImageWriter.h>
#include <gdcmItem.h>
#include <gdcmLookupTable.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfFragments.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmTrace.h>
#include <gdcmTransferSyntax.h>
#include <gdcmUIDGenerator.h>
#include <gdcmWriter.h>

#include <charls/charls.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Rows are filled by position in main, so the order of the fields matters and a new field belongs
// at the end with a default. A row gives the first six values and may stop there; the defaults
// then mean no palette, no extras, the CT class and no hooks. The two hooks act at different
// times: one on the data set before it is first written, the other on the file read back from
// disk.
struct Seed {
  const char* name;
  gdcm::TransferSyntax::TSType ts;
  unsigned samples;     // 1 (MONOCHROME2) or 3 (RGB)
  unsigned bits;        // 8 or 16
  // More than one frame makes the image three-dimensional. Hooks that write a vector per frame
  // hold a fixed number of values, so their rows have to agree with them.
  unsigned frames;
  bool withSequence;
  bool palette = false;
  // Handed to the image only when there are three samples; 0 keeps the samples of a pixel
  // together, 1 stores one plane per colour.
  unsigned planar = 0;
  bool extras = false;  // functional groups, an overlay and an icon image
  // When this is null and extras is set, the enhanced CT class is used in place of plain CT.
  const char* sopClass = nullptr;            // overrides CT
  void (*decorate)(gdcm::DataSet&) = nullptr; // the attributes GDCM reads for that class
  void (*rewrite)(gdcm::DataSet&) = nullptr;  // applied to the written file (GDCM's writer would undo it)
};

// Stores text with the even length DICOM demands: an odd value gets one more byte, a NUL for a UID
// and a space for other text. "ECG" becomes four bytes, "CT" stays at two. Replace overwrites an
// element that is already there, which lets a later call override a default set earlier.
void addString(gdcm::DataSet& ds, uint16_t g, uint16_t e, const gdcm::VR& vr, const std::string& value) {
  gdcm::DataElement de(gdcm::Tag(g, e));
  de.SetVR(vr);
  std::string v = value;
  if (v.size() % 2) v.push_back(vr == gdcm::VR::UI ? '\0' : ' ');
  de.SetByteValue(v.data(), static_cast<uint32_t>(v.size()));
  ds.Replace(de);
}

// A referenced-image sequence with a nested item, so the corpus has sequences of both length forms.
void addSequence(gdcm::DataSet& ds, bool undefinedLength) {
  // The sequences are built from the inside out, because with defined lengths the length of the
  // inner one must be known before the element that holds it can state it.
  gdcm::SmartPointer<gdcm::SequenceOfItems> inner = new gdcm::SequenceOfItems;
  {
    gdcm::Item item;
    gdcm::DataSet& nds = item.GetNestedDataSet();
    addString(nds, 0x0008, 0x0100, gdcm::VR::SH, "T-D1100");
    addString(nds, 0x0008, 0x0104, gdcm::VR::LO, "Chest");
    // With a defined length, the 8 bytes taken off are the item's own tag and length field, which
    // the length stored in an item does not count. An undefined length is closed by a delimiter
    // instead.
    if (undefinedLength) item.SetVLToUndefined(); else item.SetVL(item.GetLength<gdcm::ExplicitDataElement>() - 8);
    inner->AddItem(item);
  }
  if (undefinedLength) inner->SetLengthToUndefined(); else inner->ComputeLength<gdcm::ExplicitDataElement>();
  gdcm::SmartPointer<gdcm::SequenceOfItems> outer = new gdcm::SequenceOfItems;
  {
    gdcm::Item item;
    gdcm::DataSet& nds = item.GetNestedDataSet();
    addString(nds, 0x0008, 0x1150, gdcm::VR::UI, "1.2.840.10008.5.1.4.1.1.2");
    gdcm::DataElement de(gdcm::Tag(0x0008, 0x2218));
    de.SetVR(gdcm::VR::SQ);
    de.SetValue(*inner);
    // The element has to use the same length form as the sequence inside it, or a reader would
    // look for a delimiter that is not there, or miss one that is.
    if (undefinedLength) de.SetVLToUndefined(); else de.SetVL(inner->GetLength());
    nds.Insert(de);
    if (undefinedLength) item.SetVLToUndefined();
    outer->AddItem(item);
  }
  if (undefinedLength) outer->SetLengthToUndefined();
  gdcm::DataElement de(gdcm::Tag(0x0008, 0x1140));
  de.SetVR(gdcm::VR::SQ);
  de.SetValue(*outer);
  // The outermost element has an undefined length in both modes, so no total has to be worked out
  // for it.
  de.SetVLToUndefined();
  ds.Insert(de);
}


// The number of values passed is the multiplicity of the element: {256, 0, 16} gives one element
// of 6 bytes. Two bytes per value keep the length even without padding. The values are taken in
// host order.
void addUs(gdcm::DataSet& ds, uint16_t g, uint16_t e, std::vector<uint16_t> values) {
  gdcm::DataElement de(gdcm::Tag(g, e));
  de.SetVR(gdcm::VR::US);
  de.SetByteValue(reinterpret_cast<const char*>(values.data()), static_cast<uint32_t>(values.size() * 2));
  ds.Replace(de);
}

// Wraps each data set in an item of its own, in the order given; an empty vector gives a sequence
// without items. The calls nest: the element returned for an inner sequence goes into a data set
// that becomes an item of the next one out.
gdcm::DataElement sequence(uint16_t g, uint16_t e, const std::vector<gdcm::DataSet>& items) {
  gdcm::SmartPointer<gdcm::SequenceOfItems> sq = new gdcm::SequenceOfItems;
  // Undefined lengths at every level spare the callers from computing sizes when they nest
  // sequences.
  sq->SetLengthToUndefined();
  for (const gdcm::DataSet& nds : items) {
    gdcm::Item item;
    item.SetVLToUndefined();
    item.SetNestedDataSet(nds);
    sq->AddItem(item);
  }
  gdcm::DataElement de(gdcm::Tag(g, e));
  de.SetVR(gdcm::VR::SQ);
  de.SetValue(*sq);
  de.SetVLToUndefined();
  return de;
}

// Enhanced multi-frame functional groups, an overlay plane and an icon image: the
// parts of a file GDCM's image reader interprets beyond the pixel description.
void addExtras(gdcm::DataSet& ds, unsigned rows, unsigned cols, unsigned frames) {
  // Spacing, slice thickness and orientation are the same for all frames, so they go once into the
  // shared groups. The position differs and goes into one item per frame, whose place in the
  // sequence gives the frame it belongs to.
  gdcm::DataSet measures, orientation, shared;
  addString(measures, 0x0028, 0x0030, gdcm::VR::DS, "0.5\\0.5");
  addString(measures, 0x0018, 0x0050, gdcm::VR::DS, "2");
  addString(orientation, 0x0020, 0x0037, gdcm::VR::DS, "1\\0\\0\\0\\1\\0");
  shared.Insert(sequence(0x0028, 0x9110, {measures}));
  shared.Insert(sequence(0x0020, 0x9116, {orientation}));
  std::vector<gdcm::DataSet> perFrame;
  for (unsigned f = 0; f < frames; ++f) {
    gdcm::DataSet position, item;
    // Frames lie 2 mm apart along z, in step with the thickness of 2 above: the third frame (f =
    // 2) gets 0\0\4.
    addString(position, 0x0020, 0x0032, gdcm::VR::DS, "0\\0\\" + std::to_string(f * 2));
    item.Insert(sequence(0x0020, 0x9113, {position}));
    perFrame.push_back(item);
  }
  ds.Replace(sequence(0x5200, 0x9229, {shared}));
  ds.Replace(sequence(0x5200, 0x9230, perFrame));

  // The overlay covers the whole image, with its size taken from the same rows and columns, so
  // each pixel has one overlay bit.
  addUs(ds, 0x6000, 0x0010, {static_cast<uint16_t>(rows)});
  addUs(ds, 0x6000, 0x0011, {static_cast<uint16_t>(cols)});
  addString(ds, 0x6000, 0x0040, gdcm::VR::CS, "G");
  gdcm::DataElement origin(gdcm::Tag(0x6000, 0x0050));
  // Overlay origins count from 1, so 1\1 puts the overlay's first bit on the top left pixel.
  const int16_t o[2] = {1, 1};
  origin.SetVR(gdcm::VR::SS);
  origin.SetByteValue(reinterpret_cast<const char*>(o), 4);
  ds.Replace(origin);
  // One bit allocated at position 0 says that the overlay has packed data of its own in
  // (6000,3000) and does not sit in spare bits of the pixels.
  addUs(ds, 0x6000, 0x0100, {1});
  addUs(ds, 0x6000, 0x0102, {0});
  // One bit per pixel, rounded up to whole bytes and then to an even count: 12 x 10 = 120 bits
  // need 15 bytes, so 16 are stored. The pattern 0x5a mixes set and clear bits.
  std::vector<char> bits((rows * cols + 7) / 8 + ((rows * cols + 7) / 8) % 2, char(0x5a));
  gdcm::DataElement overlay(gdcm::Tag(0x6000, 0x3000));
  overlay.SetVR(gdcm::VR::OW);
  overlay.SetByteValue(bits.data(), static_cast<uint32_t>(bits.size()));
  ds.Replace(overlay);

  // The icon is a complete small image description inside a sequence item: 4 x 4 pixels of 8 bits,
  // which needs exactly the 16 bytes below. It stays uncompressed whatever the transfer syntax of
  // the main image.
  gdcm::DataSet icon;
  addUs(icon, 0x0028, 0x0002, {1});
  addString(icon, 0x0028, 0x0004, gdcm::VR::CS, "MONOCHROME2");
  addUs(icon, 0x0028, 0x0010, {4});
  addUs(icon, 0x0028, 0x0011, {4});
  addUs(icon, 0x0028, 0x0100, {8});
  addUs(icon, 0x0028, 0x0101, {8});
  addUs(icon, 0x0028, 0x0102, {7});
  addUs(icon, 0x0028, 0x0103, {0});
  gdcm::DataElement iconPixels(gdcm::Tag(0x7fe0, 0x0010));
  const char iconBytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  iconPixels.SetVR(gdcm::VR::OB);
  iconPixels.SetByteValue(iconBytes, 16);
  icon.Insert(iconPixels);
  ds.Replace(sequence(0x0088, 0x0200, {icon}));
}

// An element of the given VR holding the bytes as they are (host order is little endian).
void addRaw(gdcm::DataSet& ds, uint16_t g, uint16_t e, const gdcm::VR& vr, const void* data, uint32_t length) {
  // Nothing is padded here, so the caller must pass an even length; addBytes pads its value before
  // it comes here.
  gdcm::DataElement de(gdcm::Tag(g, e));
  de.SetVR(vr);
  de.SetByteValue(static_cast<const char*>(data), length);
  ds.Replace(de);
}

// A tag as a value is two 16-bit words, group first and then element, not one 32-bit number; the
// order matters as soon as the bytes are stored. The hooks below use it for the frame increment
// pointer (0028,0009), which names the element that tells the frames apart.
void addAt(gdcm::DataSet& ds, uint16_t g, uint16_t e, uint16_t g2, uint16_t e2) {
  const uint16_t at[2] = {g2, e2};
  addRaw(ds, g, e, gdcm::VR::AT, at, 4);
}

// The address of the parameter is enough because the bytes are taken during the call.
void addFd(gdcm::DataSet& ds, uint16_t g, uint16_t e, double v) { addRaw(ds, g, e, gdcm::VR::FD, &v, 8); }

// Attributes GDCM's image reader takes by SOP class (spacing, origin, rescale).
void rtDose(gdcm::DataSet& ds) {
  addString(ds, 0x0008, 0x0060, gdcm::VR::CS, "RTDOSE");
  // The pointer names the grid frame offset vector written on the next line, so the distance
  // between frames comes from there.
  addAt(ds, 0x0028, 0x0009, 0x3004, 0x000c);
  // Three offsets for three frames: each seed that uses this hook has a frame count of 3, and
  // another count would need another list.
  addString(ds, 0x3004, 0x000c, gdcm::VR::DS, "0\\2.5\\5");
  // Stored values times this factor give the dose in the units below: a stored 10000 means 1 GY.
  addString(ds, 0x3004, 0x000e, gdcm::VR::DS, "0.0001");
  addString(ds, 0x3004, 0x0002, gdcm::VR::CS, "GY");
}
// Position and orientation sit in an item of the detector sequence here, besides the ones
// writeSeed puts at the top level. The frame pointer names the slice vector, whose entries 1, 2, 3
// fit the three frames of the seed.
void nm(gdcm::DataSet& ds) {
  addString(ds, 0x0008, 0x0060, gdcm::VR::CS, "NM");
  gdcm::DataSet detector;
  addString(detector, 0x0020, 0x0032, gdcm::VR::DS, "-100\\-100\\0");
  addString(detector, 0x0020, 0x0037, gdcm::VR::DS, "1\\0\\0\\0\\1\\0");
  ds.Replace(sequence(0x0054, 0x0022, {detector}));
  addAt(ds, 0x0028, 0x0009, 0x0054, 0x0080);
  addUs(ds, 0x0054, 0x0080, {1, 2, 3});
  addString(ds, 0x0018, 0x0088, gdcm::VR::DS, "2");
}
// The pixel size is given as physical deltas inside a region item, as doubles rather than as
// decimal text. The frame pointer names the frame time, 33.3 ms or about 30 frames a second.
void ultrasound(gdcm::DataSet& ds) {
  addString(ds, 0x0008, 0x0060, gdcm::VR::CS, "US");
  gdcm::DataSet region;
  addFd(region, 0x0018, 0x602c, 0.01);
  addFd(region, 0x0018, 0x602e, 0.01);
  ds.Replace(sequence(0x0018, 0x6011, {region}));
  addAt(ds, 0x0028, 0x0009, 0x0018, 0x1063);
  addString(ds, 0x0018, 0x1063, gdcm::VR::DS, "33.3");
}
// A slope other than 1 makes the rescale visible: a stored 100 becomes 150.
void mr(gdcm::DataSet& ds) {
  addString(ds, 0x0008, 0x0060, gdcm::VR::CS, "MR");
  addString(ds, 0x0018, 0x0088, gdcm::VR::DS, "2");
  addString(ds, 0x0028, 0x1052, gdcm::VR::DS, "0");
  addString(ds, 0x0028, 0x1053, gdcm::VR::DS, "1.5");
}
// Radiotherapy images keep the pixel spacing and the position of the first pixel in their own
// group 3002, with two coordinates only, as they lie in the image plane.
void rtImage(gdcm::DataSet& ds) {
  addString(ds, 0x0008, 0x0060, gdcm::VR::CS, "RTIMAGE");
  addString(ds, 0x3002, 0x0011, gdcm::VR::DS, "0.4\\0.4");
  addString(ds, 0x3002, 0x0012, gdcm::VR::DS, "-10\\-10");
}
// Shared by the dx, cr, mg and xa_multiframe rows, all of which therefore carry the modality DX
// and differ in their SOP class. The spacing is the one measured at the detector.
void projection(gdcm::DataSet& ds) {
  addString(ds, 0x0008, 0x0060, gdcm::VR::CS, "DX");
  addString(ds, 0x0018, 0x1164, gdcm::VR::DS, "0.2\\0.2");
}
// The frame pointer names a slice location vector of three values, made for the three-frame rows.
void secondaryCapture(gdcm::DataSet& ds) {
  addString(ds, 0x0008, 0x0060, gdcm::VR::CS, "OT");
  addString(ds, 0x0018, 0x2010, gdcm::VR::DS, "0.3\\0.3");
  addAt(ds, 0x0028, 0x0009, 0x0018, 0x2005);
  addString(ds, 0x0018, 0x2005, gdcm::VR::DS, "0\\2\\4");
}
// Same bytes as addUs would store, but marked as OW, which palette tables and waveform samples use
// for arrays of words.
void addOw(gdcm::DataSet& ds, uint16_t g, uint16_t e, const std::vector<uint16_t>& words) {
  gdcm::DataElement de(gdcm::Tag(g, e));
  de.SetVR(gdcm::VR::OW);
  de.SetByteValue(reinterpret_cast<const char*>(words.data()), static_cast<uint32_t>(words.size() * 2));
  ds.Replace(de);
}

// Segmented palette tables: discrete, linear and indirect segments.
// Every frame over two fragments, cut after its first two bytes, with or without the basic offset
// table that tells the frames apart.
void splitFrames(gdcm::DataSet& ds, bool table) {
  // Works on the file read back, where GDCM has stored each frame as one fragment, and takes
  // fragment i to be frame i. The new sequence is built aside and replaces the old one only at the
  // end, so each early return leaves the data set as it was.
  const gdcm::Tag tag(0x7fe0, 0x0010);
  if (!ds.FindDataElement(tag)) return;
  const gdcm::SequenceOfFragments* frames = ds.GetDataElement(tag).GetSequenceOfFragments();
  // Native pixel data has no fragments and so nothing to split.
  if (!frames) return;
  gdcm::SmartPointer<gdcm::SequenceOfFragments> split = new gdcm::SequenceOfFragments;
  std::string offsets;
  uint32_t at = 0;
  for (size_t i = 0; i < frames->GetNumberOfFragments(); ++i) {
    const gdcm::ByteValue* bytes = frames->GetFragment(i).GetByteValue();
    // Under 4 bytes there would not be two bytes for each part.
    if (!bytes || bytes->GetLength() < 4) return;
    // The offset of the frame is noted before the position moves on, as four little endian bytes.
    // It points at the item tag of the frame's first fragment, counted from the first item after
    // the table, so the first entry is 0.
    for (int b = 0; b < 4; ++b) offsets.push_back(char((at >> (8 * b)) & 0xff));
    gdcm::Fragment head;
    // Two bytes keep both parts even, as fragments must be. In the JPEG family the first fragment
    // then holds just the start marker, so neither part can be decoded alone.
    head.SetByteValue(bytes->GetPointer(), 2);
    split->AddFragment(head);
    gdcm::Fragment tail;
    tail.SetByteValue(bytes->GetPointer() + 2, bytes->GetLength() - 2);
    split->AddFragment(tail);
    // Each fragment costs 8 bytes of tag and length besides its data. A frame of 100 bytes takes 8
    // + 2 + 8 + 98 = 116, so the next frame's offset is 116.
    at += 8 + 2 + 8 + (bytes->GetLength() - 2);
  }
  // Without this the offset table stays empty.
  if (table) split->GetTable().SetByteValue(offsets.data(), static_cast<uint32_t>(offsets.size()));
  gdcm::DataElement pixels(tag);
  pixels.SetValue(*split);
  // Encapsulated pixel data has to have an undefined length and the VR OB, whatever the sample
  // size.
  pixels.SetVLToUndefined();
  pixels.SetVR(gdcm::VR::OB);
  ds.Replace(pixels);
}
// The rewrite hook is a plain function pointer that takes only the data set, so each choice of the
// flag needs a function of its own.
void splitFramesWithTable(gdcm::DataSet& ds) { splitFrames(ds, true); }
void splitFramesWithoutTable(gdcm::DataSet& ds) { splitFrames(ds, false); }

// The pixel data as one JPEG-LS stream CharLS writes: three 8-bit components of a gradient with
// noise, in an interleave GDCM's encoder does not choose or with coding parameters of their own.
// forms: the stream edited into forms CharLS's encoder does not write: a mapping table the scan names,
// a restart interval as long as the image, scan ids the frame does not give, a point transform.
void jpeglsColourStream(gdcm::DataSet& ds, charls::interleave_mode mode, const charls::jpegls_pc_parameters& presets,
                        bool forms = false) {
  // The size comes from the file, so the stream's frame header agrees with the rows and columns
  // around it. The seed must be RGB with 8 bits and one frame, since the stream holds one such
  // image.
  gdcm::Attribute<0x0028, 0x0010> rows;
  gdcm::Attribute<0x0028, 0x0011> columns;
  rows.SetFromDataSet(ds);
  columns.SetFromDataSet(ds);
  const uint32_t w = columns.GetValue(), h = rows.GetValue();
  std::vector<uint8_t> image(size_t(w) * h * 3);
  // A fixed start value and arithmetic that wraps at 32 bits give the same noise in each run.
  uint32_t noise = 12345;
  for (size_t i = 0; i < image.size(); ++i) {
    noise = noise * 1103515245u + 12345u;
    // i / 3 is the pixel and i % 3 its component. The column adds 4 per step, the component 0, 60
    // or 120, and the top four bits of the noise up to 15. With 10 columns the largest sum is 36 +
    // 120 + 15 = 171, which fits a byte.
    image[i] = uint8_t((i / 3) % w * 4 + (i % 3) * 60 + (noise >> 28));
  }
  std::vector<uint8_t> stream;
  try {
    charls::jpegls_encoder encoder;
    encoder.frame_info({w, h, 8, 3}).interleave_mode(mode).preset_coding_parameters(presets);
    // The buffer has to be large enough before encoding starts; encode then returns the bytes
    // really used and the buffer shrinks to them.
    stream.resize(encoder.estimated_destination_size());
    encoder.destination(stream);
    stream.resize(encoder.encode(image));
  } catch (const charls::jpegls_error&) {
    // The stream GDCM wrote stays in place when CharLS refuses the parameters.
    return;
  }
  if (forms) {
    // The search starts behind the two-byte start marker and looks for FF DA, the start of the
    // scan. What is edited below is the scan header, whose fields sit at fixed distances from that
    // marker.
    size_t sos = 2;
    while (sos + 1 < stream.size() && !(stream[sos] == 0xFF && stream[sos + 1] == 0xDA)) ++sos;
    // With three components the scan header takes 14 bytes: marker 2, length 2, count 1, two per
    // component, and three closing bytes. The test also covers a search that found nothing, and
    // leaves the data set unchanged.
    if (sos + 14 >= stream.size()) return;
    const uint8_t count = stream[sos + 4];
    for (uint8_t c = 0; c < count && c < 3; ++c) {
      // Each component has two bytes in the scan header, its id and the number of its mapping
      // table. The ids become 7, 8 and 9, and the table becomes 5, the one defined in the segment
      // below.
      stream[sos + 5 + 2 * c] = uint8_t(7 + c);
      stream[sos + 6 + 2 * c] = 5;
    }
    // The last byte of the scan header holds the point transform: for three components it is at
    // sos + 13, after the near-lossless and interleave bytes.
    stream[sos + 7 + 2 * count] = 3;
    // The first segment has length 9: two length bytes, type 2, table id 5, entry width 1 and four
    // entries. The second has length 4 and gives the restart interval in two bytes, high byte
    // first: 12 rows give 0, 12.
    const std::vector<uint8_t> segments = {0xFF, 0xF8, 0, 9, 2, 5, 1, 9, 8, 7, 6,  // mapping table 5
                                           0xFF, 0xDD, 0, 4, uint8_t(h >> 8), uint8_t(h)};
    // Both segments must come before the scan that depends on them. Inserting them moves the scan
    // header by 17 bytes, so the edits at sos had to be done first.
    stream.insert(stream.begin() + std::ptrdiff_t(sos), segments.begin(), segments.end());
  }
  // A fragment needs an even length; the extra zero lies behind the end of the stream.
  if (stream.size() % 2) stream.push_back(0);
  gdcm::SmartPointer<gdcm::SequenceOfFragments> fragments = new gdcm::SequenceOfFragments;
  gdcm::Fragment fragment;
  fragment.SetByteValue(reinterpret_cast<const char*>(stream.data()), static_cast<uint32_t>(stream.size()));
  fragments->AddFragment(fragment);
  gdcm::DataElement pixels(gdcm::Tag(0x7fe0, 0x0010));
  pixels.SetValue(*fragments);
  pixels.SetVLToUndefined();
  pixels.SetVR(gdcm::VR::OB);
  ds.Replace(pixels);
}
// Empty presets leave the choice of coding parameters to CharLS.
void jpeglsSamples(gdcm::DataSet& ds) { jpeglsColourStream(ds, charls::interleave_mode::sample, {}); }
void jpeglsLinesOwnParameters(gdcm::DataSet& ds) {
  // In order: the largest sample value, the three gradient thresholds and the reset interval. The
  // standard's defaults for 8 bits are 3, 7, 21 and 64, so these differ and have to be written
  // into the stream. The thresholds must not decrease.
  jpeglsColourStream(ds, charls::interleave_mode::line, {255, 5, 9, 40, 9});
}
void jpeglsLinesForms(gdcm::DataSet& ds) { jpeglsColourStream(ds, charls::interleave_mode::line, {}, true); }

void segmentedPalette(gdcm::DataSet& ds) {
  for (uint16_t c = 0; c < 3; ++c) {
    // The plain table goes, so that the segmented one is the only source for this colour.
    ds.Remove(gdcm::Tag(0x0028, uint16_t(0x1201 + c)));
    // The descriptor gives the size after expansion: 256 entries, the first for pixel value 0, of
    // 16 bits each.
    addUs(ds, 0x0028, uint16_t(0x1101 + c), {256, 0, 16});
    // Read as segments: 0 = two values as given; 1 = a ramp of 100 entries up to 65000; 2 = repeat
    // one segment, found at offset 0 (low word, then high word), which is the first pair again; 1
    // = a ramp of 152 entries to the last value. That makes 2 + 100 + 2 + 152 = 256 entries, as
    // the descriptor says; a change to one length must be balanced in another.
    addOw(ds, 0x0028, uint16_t(0x1221 + c),
          {0, 2, uint16_t(c * 9000), 1000, 1, 100, 65000, 2, 1, 0, 0, 1, 152, uint16_t(300 * c)});
  }
}

// 8-bit palette entries, one per 16-bit word.
void eightBitWordsPalette(gdcm::DataSet& ds) {
  for (uint16_t c = 0; c < 3; ++c) {
    std::vector<uint16_t> table(256);
    // The same formula as the table in writeSeed, so the colours stay the same and only their
    // storage differs: for c = 1 and i = 3 it gives 582 & 0xff = 70.
    for (unsigned i = 0; i < 256; ++i) table[i] = uint16_t((i * (c + 1) * 97) & 0xff);
    // The descriptor says 8 bits although each entry takes a word, so the table has 512 bytes for
    // 256 entries. A reader can tell the two layouts apart only by that length.
    addUs(ds, 0x0028, uint16_t(0x1101 + c), {256, 0, 8});
    addOw(ds, 0x0028, uint16_t(0x1201 + c), table);
  }
}

// The slope is below 1, so rescaled values are fractions: a stored 401 becomes 100.25.
void petRescale(gdcm::DataSet& ds) {
  addString(ds, 0x0008, 0x0060, gdcm::VR::CS, "PT");
  addString(ds, 0x0028, 0x1052, gdcm::VR::DS, "0");
  addString(ds, 0x0028, 0x1053, gdcm::VR::DS, "0.25");
}

// Samples whose unused high bits hold data: two bits fewer stored than allocated, High Bit at the
// top of the word, and an overlay (without data of its own) in the lowest bit.
void unusedHighBits(gdcm::DataSet& ds) {
  // Has to run on the written file, since the image writer sets the pixel description from the
  // image itself. The pixels are left alone; only their description changes.
  const gdcm::ByteValue* allocated = ds.GetDataElement(gdcm::Tag(0x0028, 0x0100)).GetByteValue();
  if (!allocated || allocated->GetLength() < 2) return;
  uint16_t bits = 0;
  std::memcpy(&bits, allocated->GetPointer(), 2);
  // For 16 bits allocated this gives 14 stored with high bit 15, so the sample lies in bits 2 to
  // 15 and bits 0 and 1 are left over. For 8 bits it is 6 stored with high bit 7.
  addUs(ds, 0x0028, 0x0101, {uint16_t(bits - 2)});
  addUs(ds, 0x0028, 0x0102, {uint16_t(bits - 1)});
  addUs(ds, 0x6000, 0x0010, {4});
  addUs(ds, 0x6000, 0x0011, {4});
  addString(ds, 0x6000, 0x0040, gdcm::VR::CS, "G");
  // For an overlay inside the pixels, the bits allocated must equal those of the pixels, and the
  // position below names the bit that holds it. It covers 4 x 4 pixels, less than the image.
  addUs(ds, 0x6000, 0x0100, {bits});
  addUs(ds, 0x6000, 0x0102, {0});
}

// Builds an uncompressed image in memory, lets GDCM convert it to the wanted syntax, adds the
// patient, study and class attributes and writes the file. When the row has a rewrite hook, the
// file is read back, changed and written again under the same name. Each failure is reported on
// stderr and returned as false, and main goes on with the next seed.
bool writeSeed(const Seed& s, const std::string& dir) {
  const unsigned rows = 12, cols = 10;
  gdcm::SmartPointer<gdcm::Image> im = new gdcm::Image;
  im->SetNumberOfDimensions(s.frames > 1 ? 3 : 2);
  im->SetDimension(0, cols);
  im->SetDimension(1, rows);
  if (s.frames > 1) im->SetDimension(2, s.frames);
  // All allocated bits are stored and the last argument makes the samples unsigned: for 16 bits
  // this is 16, 16, high bit 15.
  gdcm::PixelFormat pf(static_cast<unsigned short>(s.samples), static_cast<unsigned short>(s.bits),
                       static_cast<unsigned short>(s.bits), static_cast<unsigned short>(s.bits - 1), 0);
  im->SetPixelFormat(pf);
  // Three samples win over the palette flag, so a palette row must have one sample.
  im->SetPhotometricInterpretation(s.samples == 3 ? gdcm::PhotometricInterpretation::RGB
                                   : s.palette   ? gdcm::PhotometricInterpretation::PALETTE_COLOR
                                                  : gdcm::PhotometricInterpretation::MONOCHROME2);
  if (s.samples == 3) im->SetPlanarConfiguration(s.planar);
  if (s.palette) {
    gdcm::SmartPointer<gdcm::LookupTable> lut = new gdcm::LookupTable;
    lut->Allocate(8);
    std::vector<unsigned char> table(256);
    for (int c = 0; c < 3; ++c) {
      for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>((i * (c + 1) * 97) & 0xff);
      // Relies on the red, green and blue types having consecutive values.
      const auto type = static_cast<gdcm::LookupTable::LookupTableType>(gdcm::LookupTable::RED + c);
      lut->InitializeLUT(type, 256, 0, 8);
      lut->SetLUT(type, table.data(), 256);
    }
    im->SetLUT(*lut);
  }
  // This describes the bytes set below, not the result; the conversion starts from here.
  im->SetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
  // For example, 12 x 10 pixels of 16 bits in 3 frames take 720 bytes. The result is even for each
  // size in use, so the pixel data needs no padding.
  const size_t bytes = size_t(rows) * cols * s.samples * (s.bits / 8) * s.frames;
  std::vector<char> pixels(bytes);
  // The i / 13 term shifts the pattern, so rows and frames are not plain repeats. The mask keeps
  // the top bit of each byte clear, so a 16-bit sample does not exceed 0x7f7f.
  for (size_t i = 0; i < bytes; ++i) pixels[i] = static_cast<char>((i * 7 + i / 13) & 0x7f);
  gdcm::DataElement pixeldata(gdcm::Tag(0x7fe0, 0x0010));
  pixeldata.SetVR(s.bits > 8 ? gdcm::VR::OW : gdcm::VR::OB);
  pixeldata.SetByteValue(pixels.data(), static_cast<uint32_t>(pixels.size()));
  im->SetDataElement(pixeldata);

  gdcm::ImageChangeTransferSyntax change;
  change.SetTransferSyntax(s.ts);
  change.SetInput(*im);
  // The image is already in explicit little endian, so for that syntax no conversion runs, and the
  // writer below must take the image itself rather than the converter's output.
  if (s.ts != gdcm::TransferSyntax::ExplicitVRLittleEndian && !change.Change()) {
    std::fprintf(stderr, "cannot change transfer syntax for %s\n", s.name);
    return false;
  }
  gdcm::ImageWriter w;
  w.SetImage(s.ts != gdcm::TransferSyntax::ExplicitVRLittleEndian ? change.GetOutput() : *im);
  gdcm::DataSet& ds = w.GetFile().GetDataSet();
  gdcm::UIDGenerator uid;
  // These are defaults for a CT slice. What follows may replace them, which works because
  // addString replaces existing elements.
  addString(ds, 0x0008, 0x0016, gdcm::VR::UI, "1.2.840.10008.5.1.4.1.1.2");
  // Each call generates a new UID, so files differ in these bytes from one run to the next, and
  // each file is a study and series of its own.
  addString(ds, 0x0008, 0x0018, gdcm::VR::UI, uid.Generate());
  addString(ds, 0x0008, 0x0060, gdcm::VR::CS, "CT");
  addString(ds, 0x0010, 0x0010, gdcm::VR::PN, "Seed^Fuzz");
  addString(ds, 0x0020, 0x000d, gdcm::VR::UI, uid.Generate());
  addString(ds, 0x0020, 0x000e, gdcm::VR::UI, uid.Generate());
  addString(ds, 0x0020, 0x0032, gdcm::VR::DS, "-120\\-130.5\\42");
  addString(ds, 0x0020, 0x0037, gdcm::VR::DS, "1\\0\\0\\0\\1\\0");
  addString(ds, 0x0028, 0x0030, gdcm::VR::DS, "0.5\\0.5");
  if (s.withSequence) addSequence(ds, true);
  if (s.extras) {
    addString(ds, 0x0008, 0x0016, gdcm::VR::UI, s.sopClass ? s.sopClass : "1.2.840.10008.5.1.4.1.1.2.1");
    addExtras(ds, rows, cols, s.frames);
  } else if (s.sopClass) {
    addString(ds, 0x0008, 0x0016, gdcm::VR::UI, s.sopClass);
  }
  // Comes after the defaults so that the hook has the last word: rtDose, for one, turns the
  // modality CT into RTDOSE.
  if (s.decorate) s.decorate(ds);
  // The header has to name the syntax the pixels were converted to, because readers decode the
  // file by it.
  w.GetFile().GetHeader().SetDataSetTransferSyntax(s.ts);
  const std::string path = dir + "/" + s.name + ".dcm";
  w.SetFileName(path.c_str());
  if (!w.Write()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  if (s.rewrite) {
    gdcm::Reader r;
    r.SetFileName(path.c_str());
    if (!r.Read()) {
      std::fprintf(stderr, "cannot reread %s\n", path.c_str());
      return false;
    }
    s.rewrite(r.GetFile().GetDataSet());
    // The plain writer stores the data set as it stands, so the changes survive, which they would
    // not with the image writer.
    gdcm::Writer rw;
    rw.SetFile(r.GetFile());
    rw.SetFileName(path.c_str());
    if (!rw.Write()) {
      std::fprintf(stderr, "cannot rewrite %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

// Pads an odd value with a NUL, which suits binary content; addString would append a space.
void addBytes(gdcm::DataSet& ds, uint16_t g, uint16_t e, const gdcm::VR& vr, const std::string& bytes) {
  std::string v = bytes;
  if (v.size() % 2) v.push_back('\0');
  addRaw(ds, g, e, vr, v.data(), static_cast<uint32_t>(v.size()));
}

void addUl(gdcm::DataSet& ds, uint16_t g, uint16_t e, uint32_t value) { addRaw(ds, g, e, gdcm::VR::UL, &value, 4); }

// Content items of a report: a container holding a text and a code.
void structuredReport(gdcm::DataSet& ds) {
  // Also the base of keyObjects and reportWithPixels, which call it first and then add to it or
  // replace the modality.
  addString(ds, 0x0008, 0x0060, gdcm::VR::CS, "SR");
  addString(ds, 0x0040, 0xa040, gdcm::VR::CS, "CONTAINER");
  addString(ds, 0x0040, 0xa050, gdcm::VR::CS, "SEPARATE");
  gdcm::DataSet conceptName;
  addString(conceptName, 0x0008, 0x0100, gdcm::VR::SH, "18748-4");
  addString(conceptName, 0x0008, 0x0102, gdcm::VR::SH, "LN");
  addString(conceptName, 0x0008, 0x0104, gdcm::VR::LO, "Diagnostic Imaging Report");
  // One coded item serves three purposes: the title of the container, the name of the text item
  // and, under another tag, the value of the code item.
  ds.Replace(sequence(0x0040, 0xa043, {conceptName}));
  gdcm::DataSet text, code;
  addString(text, 0x0040, 0xa010, gdcm::VR::CS, "CONTAINS");
  addString(text, 0x0040, 0xa040, gdcm::VR::CS, "TEXT");
  addString(text, 0x0040, 0xa160, gdcm::VR::UT, "No acute findings.");
  text.Replace(sequence(0x0040, 0xa043, {conceptName}));
  addString(code, 0x0040, 0xa010, gdcm::VR::CS, "CONTAINS");
  addString(code, 0x0040, 0xa040, gdcm::VR::CS, "CODE");
  code.Replace(sequence(0x0040, 0xa168, {conceptName}));
  // The children are items of the content sequence, and their order is the reading order of the
  // report.
  ds.Replace(sequence(0x0040, 0xa730, {text, code}));
}
// A referenced series item: its UID and, under (0008,element), one referenced CT instance.
gdcm::DataSet referencedSeries(uint16_t element) {
  // The caller picks the tag of the innermost sequence because the two users differ: key objects
  // list instances under 1199, presentation states list images under 1140. The rest is the same
  // for both.
  gdcm::DataSet sop, series;
  addString(sop, 0x0008, 0x1150, gdcm::VR::UI, "1.2.840.10008.5.1.4.1.1.2");
  addString(sop, 0x0008, 0x1155, gdcm::VR::UI, "1.2.3.4.5.6");
  addString(series, 0x0020, 0x000e, gdcm::VR::UI, "1.2.3.4.5");
  series.Replace(sequence(0x0008, element, {sop}));
  return series;
}
// A greyscale image description of 4 x 4 pixels.
void describeGreyImage(gdcm::DataSet& ds, uint16_t bitsAllocated, uint16_t bitsStored) {
  // Describes pixels without adding any, so each caller decides whether data follows. The high bit
  // comes from the bits stored: 12 stored gives 11.
  addUs(ds, 0x0028, 0x0002, {1});
  addString(ds, 0x0028, 0x0004, gdcm::VR::CS, "MONOCHROME2");
  addUs(ds, 0x0028, 0x0010, {4});
  addUs(ds, 0x0028, 0x0011, {4});
  addUs(ds, 0x0028, 0x0100, {bitsAllocated});
  addUs(ds, 0x0028, 0x0101, {bitsStored});
  addUs(ds, 0x0028, 0x0102, {uint16_t(bitsStored - 1)});
  addUs(ds, 0x0028, 0x0103, {0});
}
void keyObjects(gdcm::DataSet& ds) {
  // Must come first, as it sets the modality SR, which the next line replaces.
  structuredReport(ds);
  addString(ds, 0x0008, 0x0060, gdcm::VR::CS, "KO");
  const gdcm::DataSet series = referencedSeries(0x1199);
  gdcm::DataSet study;
  addString(study, 0x0020, 0x000d, gdcm::VR::UI, "1.2.3.4");
  // The evidence nests three deep: the study holds a series, which holds the referenced instance.
  study.Replace(sequence(0x0008, 0x1115, {series}));
  ds.Replace(sequence(0x0040, 0xa375, {study}));
}
void presentationState(gdcm::DataSet& ds) {
  addString(ds, 0x0008, 0x0060, gdcm::VR::CS, "PR");
  addString(ds, 0x0070, 0x0080, gdcm::VR::CS, "WINDOW");
  // A centre of 40 and a width of 400 show values from about -160 to 240.
  addString(ds, 0x0028, 0x1050, gdcm::VR::DS, "40");
  addString(ds, 0x0028, 0x1051, gdcm::VR::DS, "400");
  ds.Replace(sequence(0x0008, 0x1115, {referencedSeries(0x1140)}));
}
// A 12-lead ECG: one multiplex group of 12 channels with 16 signed samples each.
void ecg(gdcm::DataSet& ds) {
  addString(ds, 0x0008, 0x0060, gdcm::VR::CS, "ECG");
  gdcm::DataSet group;
  // The channel count, the samples per channel and the size of the data depend on each other: 12
  // channels x 16 samples make 192 words. At 500 samples a second they last 32 ms.
  addUs(group, 0x003a, 0x0005, {12});
  addUl(group, 0x003a, 0x0010, 16);
  addString(group, 0x003a, 0x001a, gdcm::VR::DS, "500");
  addUs(group, 0x5400, 0x1004, {16});
  addString(group, 0x5400, 0x1006, gdcm::VR::CS, "SS");
  std::vector<uint16_t> samples(12 * 16);
  // The mask keeps the values between 0 and 1023, so none is negative although the samples are
  // declared signed.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint16_t((i * 37) & 0x3ff);
  gdcm::DataSet channel;
  addString(channel, 0x003a, 0x0203, gdcm::VR::SH, "I");
  addString(channel, 0x003a, 0x0210, gdcm::VR::DS, "1");
  // The same definition is repeated for each channel, to match the count of 12 given above; all of
  // them are labelled I.
  group.Replace(sequence(0x003a, 0x0200, std::vector<gdcm::DataSet>(12, channel)));
  addOw(group, 0x5400, 0x1010, samples);
  ds.Replace(sequence(0x5400, 0x0100, {group}));
}
void rtPlan(gdcm::DataSet& ds) {
  addString(ds, 0x0008, 0x0060, gdcm::VR::CS, "RTPLAN");
  addString(ds, 0x300a, 0x0002, gdcm::VR::SH, "PLAN1");
  addString(ds, 0x300a, 0x000c, gdcm::VR::CS, "PATIENT");
  gdcm::DataSet beam, cp;
  addString(beam, 0x300a, 0x00c0, gdcm::VR::IS, "1");
  addString(beam, 0x300a, 0x00c2, gdcm::VR::LO, "AP");
  addString(cp, 0x300a, 0x0112, gdcm::VR::IS, "0");
  addString(cp, 0x300a, 0x011e, gdcm::VR::DS, "0");
  // A beam needs at least two control points, a start and an end; here both are the same item.
  beam.Replace(sequence(0x300a, 0x0111, {cp, cp}));
  ds.Replace(sequence(0x300a, 0x00b0, {beam}));
}
void rtStruct(gdcm::DataSet& ds) {
  addString(ds, 0x0008, 0x0060, gdcm::VR::CS, "RTSTRUCT");
  addString(ds, 0x3006, 0x0002, gdcm::VR::SH, "STRUCTS");
  gdcm::DataSet roi, contour, roiContour;
  // ROI number 1 is the link between the two sequences: the contours below refer to it by the same
  // number, so both must change together.
  addString(roi, 0x3006, 0x0022, gdcm::VR::IS, "1");
  addString(roi, 0x3006, 0x0026, gdcm::VR::LO, "Liver");
  ds.Replace(sequence(0x3006, 0x0020, {roi}));
  addString(contour, 0x3006, 0x0042, gdcm::VR::CS, "CLOSED_PLANAR");
  addString(contour, 0x3006, 0x0046, gdcm::VR::IS, "3");
  // Three points of x, y and z make nine values: a triangle in the plane z = 0.
  addString(contour, 0x3006, 0x0050, gdcm::VR::DS, "0\\0\\0\\10\\0\\0\\10\\10\\0");
  addString(roiContour, 0x3006, 0x0084, gdcm::VR::IS, "1");
  roiContour.Replace(sequence(0x3006, 0x0040, {contour}));
  ds.Replace(sequence(0x3006, 0x0039, {roiContour}));
}
void encapsulatedPdf(gdcm::DataSet& ds) {
  addString(ds, 0x0008, 0x0060, gdcm::VR::CS, "DOC");
  addString(ds, 0x0042, 0x0012, gdcm::VR::LO, "application/pdf");
  // The text has 45 bytes, so one NUL is added to reach 46.
  addBytes(ds, 0x0042, 0x0011, gdcm::VR::OB, "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n");
}
void rawData(gdcm::DataSet& ds) {
  addString(ds, 0x0008, 0x0060, gdcm::VR::CS, "OT");
  // This element reserves the block 10 in group 0009 for the named creator, and that is what makes
  // (0009,1001) below one of its private elements.
  addString(ds, 0x0009, 0x0010, gdcm::VR::LO, "VENDOR");
  addBytes(ds, 0x0009, 0x1001, gdcm::VR::OB, std::string(64, '\x5a'));
}
// A report that also carries an image description and pixel data.
void reportWithPixels(gdcm::DataSet& ds) {
  structuredReport(ds);
  describeGreyImage(ds, 8, 8);
  // 16 bytes are exactly the 4 x 4 pixels of 8 bits described above.
  addBytes(ds, 0x7fe0, 0x0010, gdcm::VR::OB, std::string(16, '\x11'));
}
// An image class whose file holds the image description but no pixel data.
void imageWithoutPixels(gdcm::DataSet& ds) {
  // Written through the plain writer like the reports, because the image writer needs an image to
  // write.
  addString(ds, 0x0008, 0x0060, gdcm::VR::CS, "CT");
  describeGreyImage(ds, 16, 12);
}

// Unlike in Seed, the hook is called without a null test, so each row must name one.
struct NonImageSeed {
  const char* name;
  const char* sopClass;
  void (*decorate)(gdcm::DataSet&);
};

// Writes one object in one syntax. The plain writer encodes the data set in the syntax named in
// the header, so the same hook serves implicit, big endian and deflated files. The syntax becomes
// part of the file name, which keeps the variants of an object apart.
bool writeNonImage(const NonImageSeed& s, gdcm::TransferSyntax::TSType ts, const char* tsName, const std::string& dir) {
  gdcm::Writer w;
  gdcm::DataSet& ds = w.GetFile().GetDataSet();
  gdcm::UIDGenerator uid;
  addString(ds, 0x0008, 0x0016, gdcm::VR::UI, s.sopClass);
  addString(ds, 0x0008, 0x0018, gdcm::VR::UI, uid.Generate());
  addString(ds, 0x0008, 0x0020, gdcm::VR::DA, "20240102");
  addString(ds, 0x0010, 0x0010, gdcm::VR::PN, "Seed^Fuzz");
  addString(ds, 0x0010, 0x0020, gdcm::VR::LO, "SEED1");
  addString(ds, 0x0020, 0x000d, gdcm::VR::UI, uid.Generate());
  addString(ds, 0x0020, 0x000e, gdcm::VR::UI, uid.Generate());
  addString(ds, 0x0020, 0x0011, gdcm::VR::IS, "7");
  addString(ds, 0x0020, 0x0013, gdcm::VR::IS, "1");
  // Runs after the common attributes, so a hook may replace them.
  s.decorate(ds);
  gdcm::FileMetaInformation& header = w.GetFile().GetHeader();
  header.SetDataSetTransferSyntax(ts);
  const std::string path = dir + "/" + s.name + "_" + tsName + ".dcm";
  w.SetFileName(path.c_str());
  if (!w.Write()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Each seed in a native transfer syntax again without its file meta information, as old discs hold
// them: the data set alone, behind a preamble without "DICM", and behind "DICM" without group 0002.
int writeMetaLessSeeds(const std::string& dir) {
  namespace fs = std::filesystem;
  // The list is complete before the first file is written, because the new files go into the same
  // folder and could otherwise turn up in the running iteration.
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  int written = 0;
  for (const fs::path& path : files) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 144 bytes are the preamble (128), "DICM" (4) and the group length element (12), so shorter
    // files cannot hold what is read next.
    if (bytes.size() < 144 || bytes.compare(128, 4, "DICM") != 0) continue;
    // The cast keeps bytes from 0x80 up from turning negative, and the wide result leaves room for
    // the shift by 24.
    const auto u = [&bytes](size_t i) { return size_t(static_cast<unsigned char>(bytes[i])); };
    // The last four of the 144 bytes hold the length of the rest of group 0002, low byte first. A
    // value of 180 puts the start of the data set at 144 + 180 = 324.
    const size_t dataSet = 144 + (u(140) | u(141) << 8 | u(142) << 16 | u(143) << 24);
    // Leaves out files whose stated length reaches the end of the file or beyond, so that there is
    // a data set to copy.
    if (dataSet >= bytes.size()) continue;
    const std::string meta = bytes.substr(132, dataSet - 132);
    // The UIDs with their padding, so that no longer UID (deflate, 1.2.840.10008.1.2.1.99) counts.
    const bool native = meta.find(std::string("1.2.840.10008.1.2\0", 18)) != std::string::npos
                        || meta.find(std::string("1.2.840.10008.1.2.1\0", 20)) != std::string::npos
                        || meta.find(std::string("1.2.840.10008.1.2.2\0", 20)) != std::string::npos;
    // Without the header a reader has to guess the syntax from the bytes, which can work for the
    // native ones but not for compressed pixels or a deflated data set.
    if (!native) continue;
    const std::string prefixes[] = {std::string(), std::string(128, '\0'), std::string(128, '\0') + "DICM"};
    for (int k = 0; k < 3; ++k) {
      // The suffix follows the full name, so explicit_le.dcm gives explicit_le.dcm_without_meta0
      // to explicit_le.dcm_without_meta2, in the order of the prefixes.
      std::ofstream out(path.string() + "_without_meta" + std::to_string(k), std::ios::binary);
      out << prefixes[k] << bytes.substr(dataSet);
      ++written;
    }
  }
  return written;
}

// Writes the image seeds from the table, then a family of four for each syntax, then the objects
// without an image, and last the copies without a header, which are made from the files already in
// the folder. The exit code is 2 for wrong arguments, 1 if anything failed and 0 otherwise.
int main(int argc, char** argv) {
  gdcm::Trace::SetWarning(false);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  using TS = gdcm::TransferSyntax;
  // Values are matched to the fields of Seed by position, so a row that needs a late field spells
  // out all those before it. The names become file names and must differ from each other, or a
  // later seed would overwrite an earlier one.
  const Seed seeds[] = {
      {"implicit_le", TS::ImplicitVRLittleEndian, 1, 16, 1, true},
      {"explicit_le", TS::ExplicitVRLittleEndian, 1, 16, 1, true},
      {"explicit_le_multiframe", TS::ExplicitVRLittleEndian, 1, 8, 3, false},
      {"explicit_be", TS::ExplicitVRBigEndian, 1, 16, 1, true},
      {"deflated", TS::DeflatedExplicitVRLittleEndian, 1, 16, 1, true},
      {"rle", TS::RLELossless, 1, 16, 2, true},
      {"rle_rgb", TS::RLELossless, 3, 8, 1, false},
      {"jpeg_baseline", TS::JPEGBaselineProcess1, 1, 8, 1, false},
      {"jpeg_baseline_rgb", TS::JPEGBaselineProcess1, 3, 8, 1, false},
      {"jpeg_lossless_sv1", TS::JPEGLosslessProcess14_1, 1, 16, 2, false},
      {"jpeg_lossless", TS::JPEGLosslessProcess14, 1, 16, 1, false},
      {"jpegls_lossless", TS::JPEGLSLossless, 1, 16, 2, true},
      {"jpegls_near", TS::JPEGLSNearLossless, 1, 8, 1, false},
      {"jpegls_rgb", TS::JPEGLSLossless, 3, 8, 1, false},
      {"jpegls_rgb_samples", TS::JPEGLSLossless, 3, 8, 1, false, false, 0, false, nullptr, nullptr, jpeglsSamples},
      {"jpegls_rgb_lines_own_parameters", TS::JPEGLSLossless, 3, 8, 1, false, false, 0, false, nullptr, nullptr,
       jpeglsLinesOwnParameters},
      {"jpegls_rgb_lines_forms", TS::JPEGLSLossless, 3, 8, 1, false, false, 0, false, nullptr, nullptr, jpeglsLinesForms},
      {"j2k_lossless", TS::JPEG2000Lossless, 1, 16, 1, false},
      {"j2k", TS::JPEG2000, 1, 8, 1, false},
      {"explicit_le_rgb_planar", TS::ExplicitVRLittleEndian, 3, 8, 2, false, false, 1},
      {"implicit_le_palette", TS::ImplicitVRLittleEndian, 1, 8, 1, false, true},
      {"rle_palette", TS::RLELossless, 1, 8, 1, false, true},
      {"segmented_palette", TS::ExplicitVRLittleEndian, 1, 8, 2, false, true, 0, false, nullptr, nullptr, segmentedPalette},
      {"rle_segmented_palette", TS::RLELossless, 1, 8, 1, false, true, 0, false, nullptr, nullptr, segmentedPalette},
      {"implicit_le_palette_words", TS::ImplicitVRLittleEndian, 1, 8, 2, false, true, 0, false, nullptr, nullptr, eightBitWordsPalette},
      {"enhanced_explicit_le", TS::ExplicitVRLittleEndian, 1, 16, 3, false, false, 0, true},
      {"enhanced_implicit_le", TS::ImplicitVRLittleEndian, 1, 16, 2, false, false, 0, true},
      {"enhanced_jpegls", TS::JPEGLSLossless, 1, 16, 2, false, false, 0, true},
      {"enhanced_jpeg_lossless", TS::JPEGLosslessProcess14_1, 1, 8, 2, false, false, 0, true},
      // One file per SOP class whose attributes GDCM's image reader interprets apart.
      {"rt_dose", TS::ExplicitVRLittleEndian, 1, 16, 3, false, false, 0, false, "1.2.840.10008.5.1.4.1.1.481.2", rtDose},
      {"rt_dose_implicit", TS::ImplicitVRLittleEndian, 1, 32, 3, false, false, 0, false, "1.2.840.10008.5.1.4.1.1.481.2", rtDose},
      {"rt_image", TS::ExplicitVRLittleEndian, 1, 16, 1, false, false, 0, false, "1.2.840.10008.5.1.4.1.1.481.1", rtImage},
      {"nm", TS::ExplicitVRLittleEndian, 1, 16, 3, false, false, 0, false, "1.2.840.10008.5.1.4.1.1.20", nm},
      {"us", TS::ExplicitVRLittleEndian, 1, 8, 1, false, false, 0, false, "1.2.840.10008.5.1.4.1.1.6.1", ultrasound},
      {"us_multiframe_rgb", TS::ExplicitVRLittleEndian, 3, 8, 3, false, false, 0, false, "1.2.840.10008.5.1.4.1.1.3.1", ultrasound},
      {"us_multiframe_rle", TS::RLELossless, 1, 8, 3, false, false, 0, false, "1.2.840.10008.5.1.4.1.1.3.1", ultrasound},
      {"mr_multiframe", TS::ExplicitVRLittleEndian, 1, 16, 3, false, false, 0, false, "1.2.840.10008.5.1.4.1.1.4", mr},
      {"pet", TS::ImplicitVRLittleEndian, 1, 16, 1, false, false, 0, false, "1.2.840.10008.5.1.4.1.1.128", petRescale},
      {"dx", TS::ExplicitVRLittleEndian, 1, 16, 1, false, false, 0, false, "1.2.840.10008.5.1.4.1.1.1.1", projection},
      {"cr", TS::JPEGLSLossless, 1, 16, 1, false, false, 0, false, "1.2.840.10008.5.1.4.1.1.1", projection},
      {"mg", TS::ExplicitVRLittleEndian, 1, 16, 1, false, false, 0, false, "1.2.840.10008.5.1.4.1.1.1.2", projection},
      {"xa_multiframe", TS::JPEGLosslessProcess14_1, 1, 8, 3, false, false, 0, false, "1.2.840.10008.5.1.4.1.1.12.1", projection},
      {"sc", TS::ExplicitVRLittleEndian, 3, 8, 1, false, false, 0, false, "1.2.840.10008.5.1.4.1.1.7", secondaryCapture},
      {"sc_multiframe_byte", TS::ExplicitVRLittleEndian, 1, 8, 3, false, false, 0, false, "1.2.840.10008.5.1.4.1.1.7.2", secondaryCapture},
      {"sc_multiframe_word", TS::RLELossless, 1, 16, 3, false, false, 0, false, "1.2.840.10008.5.1.4.1.1.7.3", secondaryCapture},
      {"enhanced_mr", TS::ExplicitVRLittleEndian, 1, 16, 2, false, false, 0, true, "1.2.840.10008.5.1.4.1.1.4.1"},
      {"enhanced_pet", TS::ExplicitVRLittleEndian, 1, 16, 2, false, false, 0, true, "1.2.840.10008.5.1.4.1.1.130"},
      {"enhanced_xa", TS::ExplicitVRLittleEndian, 1, 8, 2, false, false, 0, true, "1.2.840.10008.5.1.4.1.1.12.1.1"},
      {"breast_tomo", TS::ExplicitVRLittleEndian, 1, 16, 2, false, false, 0, true, "1.2.840.10008.5.1.4.1.1.13.1.3"},
      {"enhanced_us_volume", TS::ExplicitVRLittleEndian, 1, 8, 2, false, false, 0, true, "1.2.840.10008.5.1.4.1.1.6.2"},
      {"segmentation", TS::ExplicitVRLittleEndian, 1, 8, 2, false, false, 0, true, "1.2.840.10008.5.1.4.1.1.66.4"},
      {"rle_rgb16", TS::RLELossless, 3, 16, 2, false},
      {"rle_grey32", TS::RLELossless, 1, 32, 2, false},
      {"explicit_be_32", TS::ExplicitVRBigEndian, 1, 32, 1, false},
      {"unused_bits_8", TS::ExplicitVRLittleEndian, 1, 8, 2, false, false, 0, false, nullptr, nullptr, unusedHighBits},
      {"unused_bits_32", TS::ImplicitVRLittleEndian, 1, 32, 1, false, false, 0, false, nullptr, nullptr, unusedHighBits},
      {"unused_bits_rle16", TS::RLELossless, 1, 16, 2, false, false, 0, false, nullptr, nullptr, unusedHighBits},
      // Frames whose code stream spans fragments, found by their end markers or by the table.
      {"jpegls_frames_split", TS::JPEGLSLossless, 1, 16, 3, false, false, 0, false, nullptr, nullptr, splitFramesWithoutTable},
      {"jpeg_frames_split", TS::JPEGBaselineProcess1, 1, 8, 2, false, false, 0, false, nullptr, nullptr, splitFramesWithoutTable},
      {"j2k_frames_split_table", TS::JPEG2000Lossless, 1, 16, 2, false, false, 0, false, nullptr, nullptr, splitFramesWithTable},
      {"rle_frames_split_table", TS::RLELossless, 1, 16, 3, false, false, 0, false, nullptr, nullptr, splitFramesWithTable},
  };
  int failed = 0;
  // A failed seed is counted and the rest are still written, so one run reports each problem.
  for (const Seed& s : seeds) failed += writeSeed(s, argv[1]) ? 0 : 1;

  // Single-frame, multi-frame, enhanced multi-frame and RT Dose images in every transfer syntax.
  struct Syntax {
    const char* name;
    TS::TSType ts;
    unsigned bits;
  };
  // The bit depth is part of the row because baseline JPEG takes only 8 bits per sample; the
  // near-lossless and lossy rows use 8 as well.
  const Syntax syntaxes[] = {
      {"implicit_le", TS::ImplicitVRLittleEndian, 16}, {"explicit_le", TS::ExplicitVRLittleEndian, 16},
      {"explicit_be", TS::ExplicitVRBigEndian, 16},    {"deflated", TS::DeflatedExplicitVRLittleEndian, 16},
      {"rle", TS::RLELossless, 16},                    {"jpeg_baseline", TS::JPEGBaselineProcess1, 8},
      {"jpeg_lossless_sv1", TS::JPEGLosslessProcess14_1, 16}, {"jpeg_lossless", TS::JPEGLosslessProcess14, 16},
      {"jpegls_lossless", TS::JPEGLSLossless, 16},     {"jpegls_near", TS::JPEGLSNearLossless, 8},
      {"j2k_lossless", TS::JPEG2000Lossless, 16},      {"j2k", TS::JPEG2000, 8},
  };
  // All names are built before a pointer to one is taken, since push_back may move the strings.
  // The vector also has to outlive the seeds, which keep only the pointers.
  std::vector<std::string> names;
  for (const Syntax& t : syntaxes) {
    names.push_back(std::string("family_single_") + t.name);
    names.push_back(std::string("family_multi_") + t.name);
    names.push_back(std::string("family_enhanced_") + t.name);
    names.push_back(std::string("family_rtdose_") + t.name);
  }
  // Index of the first of the four names of the current syntax. The rows below must stay in the
  // order in which the names were added: single, multi, enhanced, dose.
  size_t n = 0;
  for (const Syntax& t : syntaxes) {
    const Seed family[] = {
        {names[n].c_str(), t.ts, 1, t.bits, 1, true},
        {names[n + 1].c_str(), t.ts, 1, t.bits, 3, false},
        {names[n + 2].c_str(), t.ts, 1, t.bits, 2, false, false, 0, true},
        {names[n + 3].c_str(), t.ts, 1, t.bits, 3, false, false, 0, false, "1.2.840.10008.5.1.4.1.1.481.2", rtDose},
    };
    n += 4;
    for (const Seed& s : family) failed += writeSeed(s, argv[1]) ? 0 : 1;
  }

  // Objects without an image, in the uncompressed transfer syntaxes.
  const NonImageSeed objects[] = {
      {"sr_comprehensive", "1.2.840.10008.5.1.4.1.1.88.33", structuredReport},
      {"sr_basic_text", "1.2.840.10008.5.1.4.1.1.88.11", structuredReport},
      {"kos", "1.2.840.10008.5.1.4.1.1.88.59", keyObjects},
      {"presentation_state", "1.2.840.10008.5.1.4.1.1.11.1", presentationState},
      {"ecg_12_lead", "1.2.840.10008.5.1.4.1.1.9.1.1", ecg},
      {"rt_plan", "1.2.840.10008.5.1.4.1.1.481.5", rtPlan},
      {"rt_struct", "1.2.840.10008.5.1.4.1.1.481.3", rtStruct},
      {"encapsulated_pdf", "1.2.840.10008.5.1.4.1.1.104.1", encapsulatedPdf},
      {"raw_data", "1.2.840.10008.5.1.4.1.1.66", rawData},
      {"sr_with_pixel_data", "1.2.840.10008.5.1.4.1.1.88.22", reportWithPixels},
      {"ct_without_pixel_data", "1.2.840.10008.5.1.4.1.1.2", imageWithoutPixels},
  };
  // The bit depth is 0 because writeNonImage takes only the name and the syntax. Each of the 11
  // objects is written in these four syntaxes, 44 files in all.
  const Syntax plain[] = {
      {"implicit_le", TS::ImplicitVRLittleEndian, 0}, {"explicit_le", TS::ExplicitVRLittleEndian, 0},
      {"explicit_be", TS::ExplicitVRBigEndian, 0},    {"deflated", TS::DeflatedExplicitVRLittleEndian, 0},
  };
  for (const NonImageSeed& o : objects)
    for (const Syntax& t : plain) failed += writeNonImage(o, t.ts, t.name, argv[1]) ? 0 : 1;
  // Has to stay behind the other writers, as it works from their output. The native seeds above
  // always give it something to copy, so a count of zero is treated as a failure.
  if (writeMetaLessSeeds(argv[1]) == 0) ++failed;
  return failed ? 1 : 0;
}
