/*
 * Turns the grey lookup tables stored in a DICOM data set into LookupTable values, and fills VTK
 * colour tables with grey ramps for display. The two public readers differ only in the sequence
 * they name: both run readTable, which holds the shared data set mutex while it copies descriptor
 * and data out. A read ends with a table, with a problem text, or with neither when there is
 * nothing to read. fillGreyTable touches no data set and works on a table already read.
 */
#include "render/cache/lookup_tables.h"

#include "data/dicom/tag_read.h"

#include <QMutexLocker>

#include <gdcmDataElement.h>
#include <gdcmDataSet.h>
#include <gdcmSequenceOfItems.h>

#include <vtkLookupTable.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace render::cache {

double LookupTable::valueOf(double input) const
{
    // With no entries, size() - 1 below would wrap around, and a NaN would pass through the clamp
    // into the index cast.
    if (entries.empty() || std::isnan(input))
        return 0.0;
    const double index = std::floor(input - double(firstMapped));
    const double last = double(entries.size() - 1);
    // Clamping while still a double keeps huge or infinite inputs out of the integer cast. With
    // firstMapped -1024, input -1000.5 gives floor(23.5), entry 23.
    return double(entries[size_t(std::clamp(index, 0.0, last))]);
}

double LookupTable::largestValue() const
{
    return std::ldexp(1.0, bits) - 1.0;
}

namespace lookup_tables {

// Takes no lock itself; readTable calls it with the mutex held. The result is a deep copy.
QByteArray elementBytes(const gdcm::DataSet& dataSet, quint16 group, quint16 element)
{
    const gdcm::Tag tag(group, element);
    if (!dataSet.FindDataElement(tag))
        return {};
    const gdcm::ByteValue* value = dataSet.GetDataElement(tag).GetByteValue();
    if (!value || !value->GetPointer())
        return {};
    return QByteArray(value->GetPointer(), qsizetype(value->GetLength()));
}

namespace {

// Reads in host byte order without needing alignment. The caller must make sure that index * 2 + 2
// bytes exist.
quint16 lutWord(const QByteArray& bytes, qint64 index)
{
    quint16 word = 0;
    std::memcpy(&word, bytes.constData() + index * 2, 2);
    return word;
}

TableRead readTable(const gdcm::DataSet& dataSet, quint16 sequenceElement, bool signedInput)
{
    QMutexLocker locker(&data::dicom::tagRead::gdcmDataSetReadMutex());
    TableRead read;
    const gdcm::Tag sequenceTag(0x0028, sequenceElement);
    if (!dataSet.FindDataElement(sequenceTag))
        return read;
    const gdcm::DataElement& sequence = dataSet.GetDataElement(sequenceTag);
    const gdcm::SmartPointer<gdcm::SequenceOfItems> items = sequence.GetValueAsSQ();
    if (!items || items->GetNumberOfItems() < 1) {
        if (!sequence.IsEmpty())
            read.problem = QStringLiteral("the sequence holds no item");
        return read;
    }
    const gdcm::DataSet& item = items->GetItem(1).GetNestedDataSet();
    const QByteArray descriptor = elementBytes(item, 0x0028, 0x3002);
    if (descriptor.size() < 6) {
        read.problem = QStringLiteral("the LUT Descriptor lacks its three values");
        return read;
    }
    const qint64 entries = lutWord(descriptor, 0) == 0 ? 65536 : lutWord(descriptor, 0);
    const quint16 firstWord = lutWord(descriptor, 1);
    bool firstSigned = signedInput;
    // A descriptor written as SS is signed whatever the caller says: the word 64512 then means
    // -1024.
    if (const gdcm::Tag tag(0x0028, 0x3002); item.GetDataElement(tag).GetVR() == gdcm::VR::SS)
        firstSigned = true;
    const int bits = lutWord(descriptor, 2);
    if (bits < 1 || bits > 16) {
        read.problem = QStringLiteral("the LUT Descriptor gives %1 bits per entry").arg(bits);
        return read;
    }
    const QByteArray data = elementBytes(item, 0x0028, 0x3006);
    LookupTable table;
    table.firstMapped = firstSigned ? qint64(qint16(firstWord)) : qint64(firstWord);
    table.bits = bits;
    table.entries.reserve(size_t(entries));
    // The data length tells the packings apart: 256 entries in 256 bytes are packed, in 512 bytes
    // they take a word each.
    if (bits <= 8 && data.size() < 2 * entries) {
        // 8-bit entries packed two to a word.
        for (qint64 i = 0; i < entries && i < data.size(); ++i)
            table.entries.push_back(quint8(data[qsizetype(i)]));
    } else {
        const quint16 mask = bits >= 16 ? quint16(0xFFFF) : quint16((1u << bits) - 1u);
        // Both bytes of a word must be present, so an odd last byte is ignored.
        for (qint64 i = 0; i < entries && 2 * i + 1 < data.size(); ++i)
            table.entries.push_back(lutWord(data, i) & mask);
    }
    // A short table is refused rather than padded; surplus data is ignored.
    if (qint64(table.entries.size()) < entries) {
        read.problem = QStringLiteral("the LUT Data holds %1 of its %2 entries").arg(table.entries.size()).arg(entries);
        return read;
    }
    read.table = std::move(table);
    return read;
}

} // namespace

void fillGreyTable(vtkLookupTable* table, double lower, double upper, int voiLutFunction, bool inverted,
                   const LookupTable* voiLut)
{
    const auto setGrey = [&](int i, double grey) {
        if (inverted)
            grey = 1.0 - grey;
        table->SetTableValue(i, grey, grey, grey, 1.0);
    };
    const auto setRange = [&](int entries, double from, double to) {
        table->SetNumberOfTableValues(entries);
        table->SetRange(from, to);
        table->SetTableRange(from, to);
    };
    constexpr int kSigmoid = 2;
    if (voiLut && !voiLut->entries.empty()) {
        // An entry for each whole input value from the range's lower end.
        const int entries = int(voiLut->entries.size());
        // Each entry spans one unit: with lower -1024, the value -1000 finds entry 24. Neither
        // upper nor firstMapped plays a part.
        setRange(entries, lower, lower + entries);
        const double full = voiLut->largestValue();
        // The cap matters for packed bytes, which are not masked: 200 in a 6-bit table exceeds its
        // full scale of 63.
        for (int i = 0; i < entries; ++i)
            setGrey(i, std::min(double(voiLut->entries[size_t(i)]) / full, 1.0));
    } else if (voiLutFunction == kSigmoid) {
        // 1 / (1 + exp(-4 (x - c) / w)) over c +- 2w, beyond which it stays within a tenth of a
        // level of its ends.
        const double width = std::abs(upper - lower) + 1.0;
        // Undoes the linear window's bounds: 0 .. 255 gives width 256 and centre 128, so the table
        // covers -384 .. 640.
        const double centre = (lower + upper + 1.0) / 2.0;
        constexpr int kSigmoidEntries = 4096;
        setRange(kSigmoidEntries, centre - 2.0 * width, centre + 2.0 * width);
        for (int i = 0; i < kSigmoidEntries; ++i) {
            // Samples the curve at the middle of each entry's interval.
            const double x = centre - 2.0 * width + (i + 0.5) * 4.0 * width / kSigmoidEntries;
            setGrey(i, 1.0 / (1.0 + std::exp(-4.0 * (x - centre) / width)));
        }
    } else {
        constexpr int kEntries = 256;
        setRange(kEntries, lower, upper);
        for (int i = 0; i < kEntries; ++i)
            setGrey(i, double(i) / double(kEntries - 1));
    }
    // Must follow the filling: VTK keeps values set since the last build instead of generating its
    // own colours.
    table->Build();
}

TableRead readModalityLut(const gdcm::DataSet& dataSet, bool signedInput)
{
    return readTable(dataSet, 0x3000, signedInput);
}

TableRead readVoiLut(const gdcm::DataSet& dataSet, bool signedInput)
{
    return readTable(dataSet, 0x3010, signedInput);
}

} // namespace lookup_tables

} // namespace render::cache
