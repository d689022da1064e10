#include "data/dicom/palette_hiding_image_reader.h"

#include "data/dicom/encapsulated_frames.h"
#include "data/dicom/gdcm_own_codecs.h"

#include <gdcmDataElement.h>
#include <gdcmDataSet.h>
#include <gdcmFile.h>
#include <gdcmMediaStorage.h>
#include <gdcmSequenceOfItems.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace data::dicom {
namespace {

// Descriptors, table data and segmented table data of red, green and blue.
const gdcm::Tag kPaletteTags[] = {
    {0x0028, 0x1101}, {0x0028, 0x1102}, {0x0028, 0x1103}, {0x0028, 0x1201}, {0x0028, 0x1202},
    {0x0028, 0x1203}, {0x0028, 0x1221}, {0x0028, 0x1222}, {0x0028, 0x1223},
};

// Bits Allocated as GDCM holds it in memory (binary values in host order).
unsigned bitsAllocated(const gdcm::DataSet& dataSet)
{
    const gdcm::Tag tag(0x0028, 0x0100);
    if (!dataSet.FindDataElement(tag))
        return 0;
    const gdcm::ByteValue* value = dataSet.GetDataElement(tag).GetByteValue();
    if (!value || !value->GetPointer() || value->GetLength() < 2)
        return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(value->GetPointer());
    return unsigned(p[0]) | (unsigned(p[1]) << 8);
}

// While alive, the data set holds a plain table of 16-bit entries, all zero, in place
// of every palette element: 256 entries for 8-bit pixels, 65536 otherwise, the sizes
// GDCM's table takes without complaint. The destructor restores the file's elements.
class HiddenPalette {
public:
    explicit HiddenPalette(gdcm::DataSet& dataSet) : dataSet(dataSet)
    {
        for (const gdcm::Tag& tag : kPaletteTags)
            if (dataSet.FindDataElement(tag))
                original.push_back(dataSet.GetDataElement(tag));
        if (original.empty())
            return;
        for (const gdcm::Tag& tag : kPaletteTags)
            dataSet.Remove(tag);
        const bool eightBit = bitsAllocated(dataSet) == 8;
        const uint16_t entries = eightBit ? 256 : 0; // 0 means 65536
        const uint16_t descriptor[3] = {entries, 0, 16};
        const std::string zeros(size_t(eightBit ? 256 : 65536) * 2, '\0');
        for (uint16_t c = 0; c < 3; ++c) {
            gdcm::DataElement d(gdcm::Tag(0x0028, uint16_t(0x1101 + c)));
            d.SetVR(gdcm::VR::US);
            d.SetByteValue(reinterpret_cast<const char*>(descriptor), uint32_t(sizeof descriptor));
            dataSet.Insert(d);
            gdcm::DataElement t(gdcm::Tag(0x0028, uint16_t(0x1201 + c)));
            t.SetVR(gdcm::VR::OW);
            t.SetByteValue(zeros.data(), uint32_t(zeros.size()));
            dataSet.Insert(t);
        }
    }

    ~HiddenPalette()
    {
        if (original.empty())
            return;
        for (const gdcm::Tag& tag : kPaletteTags)
            dataSet.Remove(tag);
        for (const gdcm::DataElement& element : original)
            dataSet.Insert(element);
    }

    HiddenPalette(const HiddenPalette&) = delete;
    HiddenPalette& operator=(const HiddenPalette&) = delete;

private:
    gdcm::DataSet& dataSet;
    std::vector<gdcm::DataElement> original;
};

bool isCurveGroup(uint16_t group) { return group >= 0x5000 && group <= 0x50FF && !(group & 1); }
bool isOverlayGroup(uint16_t group) { return group >= 0x6000 && group <= 0x601E && !(group & 1); }

// While alive, the data set lacks the groups the viewer never shows and GDCM would interpret
// (with assertions) while it builds its image: curves and overlays, those with data of their
// own and those in the pixels' unused bits alike (the decode drops those bits whatever they hold).
class HiddenUnusedGroups {
public:
    explicit HiddenUnusedGroups(gdcm::DataSet& dataSet) : dataSet(dataSet)
    {
        for (const gdcm::DataElement& element : dataSet.GetDES()) {
            const uint16_t group = element.GetTag().GetGroup();
            if (isCurveGroup(group) || isOverlayGroup(group))
                original.push_back(element);
        }
        for (const gdcm::DataElement& element : original)
            dataSet.Remove(element.GetTag());
    }

    ~HiddenUnusedGroups()
    {
        for (const gdcm::DataElement& element : original)
            dataSet.Insert(element);
    }

    HiddenUnusedGroups(const HiddenUnusedGroups&) = delete;
    HiddenUnusedGroups& operator=(const HiddenUnusedGroups&) = delete;

private:
    gdcm::DataSet& dataSet;
    std::vector<gdcm::DataElement> original;
};

// A US value as GDCM holds it in memory; nothing when absent or not two bytes or more.
std::optional<unsigned> unsignedShort(const gdcm::DataSet& dataSet, uint16_t element)
{
    const gdcm::Tag tag(0x0028, element);
    if (!dataSet.FindDataElement(tag))
        return std::nullopt;
    const gdcm::ByteValue* value = dataSet.GetDataElement(tag).GetByteValue();
    if (!value || !value->GetPointer() || value->GetLength() < 2)
        return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(value->GetPointer());
    return unsigned(p[0]) | (unsigned(p[1]) << 8);
}

// While alive, GDCM sees whole words as the samples: Bits Stored equal to Bits Allocated and High
// Bit at the top. GDCM clears the bits above High Bit only for 16-bit samples, asserts for other
// sizes, and gets samples whose High Bit is not Bits Stored - 1 wrong; the frame decoder takes
// each sample's stored bits out of the whole words instead. The file's elements come back after.
class HiddenUnusedBits {
public:
    explicit HiddenUnusedBits(gdcm::DataSet& dataSet) : dataSet(dataSet)
    {
        const std::optional<unsigned> allocated = unsignedShort(dataSet, 0x0100);
        const std::optional<unsigned> stored = unsignedShort(dataSet, 0x0101);
        // An absent High Bit is read as Bits Stored - 1, as the peers read it.
        const std::optional<unsigned> highBit =
            dataSet.FindDataElement(gdcm::Tag(0x0028, 0x0102)) ? unsignedShort(dataSet, 0x0102)
            : stored ? std::optional<unsigned>(*stored - 1) : std::nullopt;
        if (!allocated || !stored || !highBit || (*allocated != 8 && *allocated != 16 && *allocated != 32)
            || *stored < 1 || *stored > *allocated || *highBit >= *allocated)
            return; // what the file check refuses, or GDCM takes as it is
        if (*highBit + 1 == *stored && (*stored == *allocated || *allocated == 16))
            return;
        for (const uint16_t element : {uint16_t(0x0101), uint16_t(0x0102)}) {
            const gdcm::Tag tag(0x0028, element);
            if (dataSet.FindDataElement(tag))
                original.push_back(dataSet.GetDataElement(tag));
            else
                added.push_back(tag);
        }
        const uint16_t whole[2] = {uint16_t(*allocated), uint16_t(*allocated - 1)};
        for (int i = 0; i < 2; ++i) {
            gdcm::DataElement e(gdcm::Tag(0x0028, uint16_t(0x0101 + i)));
            e.SetVR(gdcm::VR::US);
            e.SetByteValue(reinterpret_cast<const char*>(&whole[i]), 2);
            dataSet.Replace(e);
        }
    }

    ~HiddenUnusedBits()
    {
        for (const gdcm::DataElement& element : original)
            dataSet.Replace(element);
        for (const gdcm::Tag& tag : added)
            dataSet.Remove(tag);
    }

    HiddenUnusedBits(const HiddenUnusedBits&) = delete;
    HiddenUnusedBits& operator=(const HiddenUnusedBits&) = delete;

private:
    gdcm::DataSet& dataSet;
    std::vector<gdcm::DataElement> original;
    std::vector<gdcm::Tag> added; // absent from the file, removed again after
};

// A DS value as text, without its padding; empty when absent or without bytes.
std::string textValue(const gdcm::DataSet& dataSet, const gdcm::Tag& tag)
{
    if (!dataSet.FindDataElement(tag))
        return {};
    const gdcm::ByteValue* value = dataSet.GetDataElement(tag).GetByteValue();
    if (!value || !value->GetPointer())
        return {};
    std::string text(value->GetPointer(), value->GetLength());
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return text;
}

// Whether the first item of a functional groups sequence holds a Plane Orientation Sequence whose
// first item has an Image Orientation (Patient) with bytes: where GDCM's image reader looks.
bool firstItemHasOrientation(const gdcm::DataSet& dataSet, const gdcm::Tag& groups)
{
    if (!dataSet.FindDataElement(groups))
        return false;
    const gdcm::SmartPointer<gdcm::SequenceOfItems> items = dataSet.GetDataElement(groups).GetValueAsSQ();
    if (!items || items->GetNumberOfItems() == 0)
        return false;
    const gdcm::DataSet& group = items->GetItem(1).GetNestedDataSet();
    const gdcm::Tag planeOrientation(0x0020, 0x9116);
    if (!group.FindDataElement(planeOrientation))
        return false;
    const gdcm::SmartPointer<gdcm::SequenceOfItems> macro = group.GetDataElement(planeOrientation).GetValueAsSQ();
    return macro && macro->GetNumberOfItems() > 0
        && !textValue(macro->GetItem(1).GetNestedDataSet(), gdcm::Tag(0x0020, 0x0037)).empty();
}

// Whether a top-level Image Orientation (Patient) holds two axes at right angles.
bool topLevelOrientationUsable(const gdcm::DataSet& dataSet)
{
    std::istringstream text(textValue(dataSet, gdcm::Tag(0x0020, 0x0037)));
    double v[6] = {};
    std::string part;
    for (int i = 0; i < 6; ++i) {
        if (!std::getline(text, part, '\\'))
            return false;
        char* end = nullptr;
        v[i] = std::strtod(part.c_str(), &end);
        if (end == part.c_str())
            return false;
    }
    const double dot = v[0] * v[3] + v[1] * v[4] + v[2] * v[5];
    const double n1 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    const double n2 = v[3] * v[3] + v[4] * v[4] + v[5] * v[5];
    return n1 >= 1e-6 && n2 >= 1e-6 && std::abs(dot) / std::sqrt(n1 * n2) <= 1e-3;
}

// GDCM's image reader asserts on an enhanced multi-frame image whose orientation it finds nowhere
// (not in the first shared or per-frame functional group, nor at the top level), where dcmtk shows
// the frames. While alive, the shared functional group holds a stand-in orientation (the axes of
// the image itself) for GDCM to read; the file's own element comes back after, so the viewer still
// finds no orientation and treats the frames as placed nowhere.
class StandInOrientation {
public:
    explicit StandInOrientation(gdcm::DataSet& dataSet) : dataSet(dataSet)
    {
        const gdcm::Tag shared(0x5200, 0x9229);
        const gdcm::Tag perFrame(0x5200, 0x9230);
        if (!dataSet.FindDataElement(shared) && !dataSet.FindDataElement(perFrame))
            return;
        if (firstItemHasOrientation(dataSet, shared) || firstItemHasOrientation(dataSet, perFrame)
            || topLevelOrientationUsable(dataSet))
            return;
        gdcm::SmartPointer<gdcm::SequenceOfItems> groups = new gdcm::SequenceOfItems;
        if (dataSet.FindDataElement(shared)) {
            original = dataSet.GetDataElement(shared);
            if (const gdcm::SmartPointer<gdcm::SequenceOfItems> own = original->GetValueAsSQ())
                for (gdcm::SequenceOfItems::SizeType i = 1; i <= own->GetNumberOfItems(); ++i)
                    groups->AddItem(own->GetItem(i));
        }
        if (groups->GetNumberOfItems() == 0) {
            gdcm::Item item;
            item.SetVLToUndefined();
            groups->AddItem(item);
        }
        gdcm::DataElement orientation(gdcm::Tag(0x0020, 0x0037));
        orientation.SetVR(gdcm::VR::DS);
        orientation.SetByteValue("1\\0\\0\\0\\1\\0", 12);
        gdcm::Item orientationItem;
        orientationItem.SetVLToUndefined();
        orientationItem.GetNestedDataSet().Insert(orientation);
        gdcm::SmartPointer<gdcm::SequenceOfItems> macro = new gdcm::SequenceOfItems;
        macro->AddItem(orientationItem);
        gdcm::DataElement macroElement(gdcm::Tag(0x0020, 0x9116));
        macroElement.SetVR(gdcm::VR::SQ);
        macroElement.SetValue(*macro);
        macroElement.SetVLToUndefined();
        groups->GetItem(1).GetNestedDataSet().Replace(macroElement);
        gdcm::DataElement standIn(shared);
        standIn.SetVR(gdcm::VR::SQ);
        standIn.SetValue(*groups);
        standIn.SetVLToUndefined();
        dataSet.Replace(standIn);
        placed = true;
    }

    ~StandInOrientation()
    {
        if (!placed)
            return;
        if (original)
            dataSet.Replace(*original);
        else
            dataSet.Remove(gdcm::Tag(0x5200, 0x9229));
    }

    StandInOrientation(const StandInOrientation&) = delete;
    StandInOrientation& operator=(const StandInOrientation&) = delete;

private:
    gdcm::DataSet& dataSet;
    std::optional<gdcm::DataElement> original;
    bool placed = false;
};

} // namespace

ImageStorageChoice imageStorageChoice(const gdcm::File& file)
{
    using gdcm::MediaStorage;
    const gdcm::FileMetaInformation& header = file.GetHeader();
    const MediaStorage fromHeader = header.GetMediaStorage();
    if (MediaStorage::IsImage(fromHeader))
        return {ImageStorageChoice::Image, fromHeader};
    MediaStorage fromDataSet = file.GetDataSet().GetMediaStorage();
    if (fromHeader == MediaStorage::MediaStorageDirectoryStorage && fromDataSet == MediaStorage::MS_END)
        return {ImageStorageChoice::NotImage, fromHeader};
    if (fromHeader == fromDataSet && fromHeader != MediaStorage::MS_END)
        return {ImageStorageChoice::NotImage, fromHeader};
    if (fromDataSet != MediaStorage::MS_END) {
        if (MediaStorage::IsImage(fromDataSet))
            return {ImageStorageChoice::Image, fromDataSet};
        MediaStorage fromFile;
        fromFile.SetFromFile(file);
        return {MediaStorage::IsImage(fromFile) ? ImageStorageChoice::Image : ImageStorageChoice::NotImage, fromFile};
    }
    if (header.GetDataSetTransferSyntax() == gdcm::TransferSyntax::ImplicitVRBigEndianACRNEMA || header.IsEmpty())
        return {ImageStorageChoice::AcrNema, MediaStorage()};
    MediaStorage guessed;
    guessed.SetFromFile(file);
    // GDCM tries any class here, also one it does not count as an image, and then asserts.
    if (guessed != MediaStorage::MS_END && MediaStorage::IsImage(guessed))
        return {ImageStorageChoice::Image, guessed};
    return {ImageStorageChoice::NotImage, guessed};
}

bool PaletteHidingImageReader::ReadImage(gdcm::MediaStorage const& mediaStorage)
{
    // Every way of GDCM's Read() into the pixmap reader passes here: no class that is no image.
    if (!gdcm::MediaStorage::IsImage(mediaStorage))
        return false;
    // GDCM's codecs and its lossy-flag read take a frame's code stream from one fragment.
    if (putEachFrameInOneFragment(GetFile().GetDataSet(), GetFile().GetHeader().GetDataSetTransferSyntax()))
        return false;
    if (standInForFrames(GetFile().GetDataSet(), brokenFrames))
        return false;
    // Building the image reads the first JPEG frame's header; where GDCM's codec cannot, GDCM
    // would hand the pixel data to an outside program.
    if (!imageReadStaysOnOwnCodecs(GetFile()))
        return false;
    const HiddenPalette hidden(GetFile().GetDataSet());
    const HiddenUnusedGroups unused(GetFile().GetDataSet());
    const HiddenUnusedBits wholeWords(GetFile().GetDataSet());
    const StandInOrientation orientation(GetFile().GetDataSet());
    return gdcm::ImageReader::ReadImage(mediaStorage);
}

PaletteHidingImageReader::HeaderRead PaletteHidingImageReader::ReadUpToPixelData()
{
    const gdcm::Tag pixelData(0x7FE0, 0x0010);
    if (!ReadUpToTag(pixelData, {pixelData}))
        return HeaderRead::Failed;
    const ImageStorageChoice choice = imageStorageChoice(GetFile());
    if (choice.kind == ImageStorageChoice::NotImage)
        return HeaderRead::NotImage;
    if (choice.kind != ImageStorageChoice::Image || !gdcm::MediaStorage::IsImage(choice.storage))
        return HeaderRead::Failed;
    const HiddenPalette hidden(GetFile().GetDataSet());
    const HiddenUnusedGroups unused(GetFile().GetDataSet());
    const HiddenUnusedBits wholeWords(GetFile().GetDataSet());
    const StandInOrientation orientation(GetFile().GetDataSet());
    return ReadImageInternal(choice.storage, false) ? HeaderRead::Image : HeaderRead::Failed;
}

bool PaletteHidingImageReader::ReadACRNEMAImage()
{
    const HiddenPalette hidden(GetFile().GetDataSet());
    const HiddenUnusedGroups unused(GetFile().GetDataSet());
    const HiddenUnusedBits wholeWords(GetFile().GetDataSet());
    const StandInOrientation orientation(GetFile().GetDataSet());
    return gdcm::ImageReader::ReadACRNEMAImage();
}

} // namespace data::dicom
