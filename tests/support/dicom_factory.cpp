/*
 * Builds synthetic DICOM files through GDCM and returns, for each file, a DicomFile record of what
 * was put into it, so that a reader's output can be compared with known values. The preset
 * functions fill a DicomImageOptions, the series and multi-syntax writers vary copies of it, and
 * both end in writeDicomImage. There the stored values are generated or taken from the caller,
 * packed into bytes, wrapped in a native data set and, for encapsulated syntaxes, compressed just
 * before writing. Failures are thrown as std::runtime_error. The record keeps the uncompressed
 * values even when the file holds lossy data.
 */
#include "dicom_factory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gdcmFile.h>
#include <gdcmFileMetaInformation.h>
#include <gdcmImage.h>
#include <gdcmImageChangeTransferSyntax.h>
#include <gdcmImageReader.h>
#include <gdcmItem.h>
#include <gdcmJPEGCodec.h>
#include <gdcmJPEGLSCodec.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmTransferSyntax.h>
#include <gdcmUIDGenerator.h>
#include <gdcmWriter.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace velmora::test {

namespace {

// Throws instead of returning a status, so callers can treat the checked condition as true on the
// lines after the call.
[[noreturn]] void fail(const QString& text)
{
    throw std::runtime_error(("dicom factory: " + text).toStdString());
}

// Gives the number of interleaved values per pixel, which sizes the value vector, the packed bytes
// and the Samples per Pixel tag alike.
int samplesOf(Photometric p)
{
    return p == Photometric::Rgb ? 3 : 1;
}

const char* photometricText(Photometric p)
{
    switch (p) {
    case Photometric::Monochrome1:
        return "MONOCHROME1";
    case Photometric::Monochrome2:
        return "MONOCHROME2";
    case Photometric::Rgb:
        return "RGB";
    }
    // Reached when the value matches none of the enumerators above, so the function still returns
    // a valid string.
    return "MONOCHROME2";
}

// Picks the storage class for options that name none. The enhanced flag is tested first, because
// the same modality maps to a different class there: MR gives 4.1 when enhanced and 4 when
// classic. Unlisted modalities fall back to Enhanced CT or, in the classic branch, to Secondary
// Capture, so "OT" ends up as the latter.
QString defaultSopClass(const DicomImageOptions& o)
{
    const QString m = o.modality;
    if (o.enhancedFunctionalGroups) {
        if (m == QLatin1String("MR"))
            return QStringLiteral("1.2.840.10008.5.1.4.1.1.4.1");
        if (m == QLatin1String("PT"))
            return QStringLiteral("1.2.840.10008.5.1.4.1.1.130");
        return QStringLiteral("1.2.840.10008.5.1.4.1.1.2.1");
    }
    if (m == QLatin1String("CT"))
        return QStringLiteral("1.2.840.10008.5.1.4.1.1.2");
    if (m == QLatin1String("MR"))
        return QStringLiteral("1.2.840.10008.5.1.4.1.1.4");
    if (m == QLatin1String("PT"))
        return QStringLiteral("1.2.840.10008.5.1.4.1.1.128");
    if (m == QLatin1String("NM"))
        return QStringLiteral("1.2.840.10008.5.1.4.1.1.20");
    if (m == QLatin1String("CR"))
        return QStringLiteral("1.2.840.10008.5.1.4.1.1.1");
    if (m == QLatin1String("DX"))
        return QStringLiteral("1.2.840.10008.5.1.4.1.1.1.1");
    return QStringLiteral("1.2.840.10008.5.1.4.1.1.7");
}

// Cross product of the row direction (first three numbers) and the column direction (last three).
// It is not normalised, so the result has length one only if both directions are perpendicular
// unit vectors. Axial {1,0,0,0,1,0} gives (0,0,1), and {0,1,0,0,0,-1} gives (-1,0,0). Slice and
// frame positions advance along this vector.
std::array<double, 3> normalOf(const std::array<double, 6>& o)
{
    return {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
}

QByteArray encodeText(const QString& text, bool utf8)
{
    return utf8 ? text.toUtf8() : text.toLatin1();
}

// Shortest text that reads back as the same double and fits a DS (16 bytes).
QByteArray dsNumber(double v)
{
    // Whole numbers are printed without an exponent or decimal point. The 1e15 limit leaves at
    // most 15 digits plus a sign, which is exactly the 16 bytes a DS value may take.
    if (std::isfinite(v) && v == std::trunc(v) && std::abs(v) < 1e15)
        return QByteArray::number(static_cast<qint64>(v));
    // Precision rises until the text parses back to the same double, so 0.9 stops at once as
    // "0.9". Precision 16 ends the search whether or not the value matches.
    for (int precision = 6; precision <= 16; ++precision) {
        QByteArray t = QByteArray::number(v, 'g', precision);
        if (t.toDouble() == v || precision == 16) {
            // The length limit wins over exactness. One third needs 16 digits, which makes 18
            // characters, so it is cut to "0.3333333333" and no longer reads back as the identical
            // double.
            if (t.size() > 16)
                t = QByteArray::number(v, 'g', 10);
            return t;
        }
    }
    return QByteArray::number(v);
}

// Copies the numbers as raw memory, so sizeof(T) has to match the width of the VR. The typed
// wrappers further down fix that pairing, for example uint16_t with US and double with FD. An
// empty vector gives an element of length zero.
template <typename T>
gdcm::DataElement binaryElement(uint16_t group, uint16_t element, gdcm::VR vr, const std::vector<T>& values)
{
    gdcm::DataElement de(gdcm::Tag(group, element));
    de.SetVR(vr);
    QByteArray bytes(static_cast<qsizetype>(values.size() * sizeof(T)), Qt::Uninitialized);
    // memcpy must not be given a null pointer even for zero bytes, and data() of an empty vector
    // may be null.
    if (!values.empty())
        std::memcpy(bytes.data(), values.data(), bytes.size()); // host order is little-endian here
    de.SetByteValue(bytes.constData(), static_cast<uint32_t>(bytes.size()));
    return de;
}

// Thin writer over a data set owned by the caller, which has to outlive the builder. Each setter
// goes through Replace, so a second write to the same tag overwrites the first. GDCM keeps
// elements sorted by tag, so the order of the calls does not affect the file.
class DataSetBuilder {
public:
    explicit DataSetBuilder(gdcm::DataSet& ds, bool utf8) : ds_(ds), utf8_(utf8) {}

    void raw(uint16_t g, uint16_t e, const char* vr, const QByteArray& bytes) { ds_.Replace(textElement(g, e, vr, bytes)); }
    // For values that follow the declared character set. An empty string writes nothing, so the
    // tag is absent from the file rather than present with zero length.
    void text(uint16_t g, uint16_t e, const char* vr, const QString& value)
    {
        if (!value.isEmpty())
            raw(g, e, vr, encodeText(value, utf8_));
    }
    // For codes, dates, times and UIDs, which stay single-byte whatever character set the image
    // declares. Empty values are left out here too.
    void ascii(uint16_t g, uint16_t e, const char* vr, const QString& value)
    {
        if (!value.isEmpty())
            raw(g, e, vr, value.toLatin1());
    }
    void ds(uint16_t g, uint16_t e, const std::vector<double>& values) { raw(g, e, "DS", decimalString(values)); }
    // An unset option leaves the tag out. The vector type is spelled out in the call because a
    // bare braced number would fit both overloads.
    void ds(uint16_t g, uint16_t e, const std::optional<double>& value)
    {
        if (value)
            ds(g, e, std::vector<double>{*value});
    }
    void is(uint16_t g, uint16_t e, int value) { raw(g, e, "IS", QByteArray::number(value)); }
    void us(uint16_t g, uint16_t e, uint16_t value) { ds_.Replace(usElement(g, e, {value})); }

private:
    gdcm::DataSet& ds_;
    bool utf8_;
};

gdcm::DataSet itemWith(const std::vector<gdcm::DataElement>& elements)
{
    gdcm::DataSet item;
    for (const auto& de : elements)
        item.Replace(de);
    return item;
}

// Fills frames, rows, columns and samples in that nesting order, sample fastest, which is the
// order DicomFile::valueAt and packPixels index by. The values depend on position and patternSeed
// alone, so the same options reproduce the same image, while another seed shifts it. The total
// count is computed as an int and must fit one.
std::vector<int32_t> patternValues(const DicomImageOptions& o, int spp)
{
    const int n = o.frames * o.rows * o.columns * spp;
    std::vector<int32_t> values(static_cast<size_t>(n));
    const int bits = o.bitsStored;
    // Two's complement limits for the stored bits: 12 bits give -2048..2047 when signed and
    // 0..4095 when unsigned.
    int64_t lo = o.pixelSigned ? -(int64_t(1) << (bits - 1)) : 0;
    int64_t hi = o.pixelSigned ? (int64_t(1) << (bits - 1)) - 1 : (int64_t(1) << bits) - 1;
    // CT-like range when it fits; otherwise the whole stored range.
    if (o.pixelSigned && bits >= 13) {
        // Thirteen signed bits are the first width to hold 3071, since twelve stop at 2047. The
        // resulting span is 4096 values.
        lo = -1024;
        hi = 3071;
    }
    const int64_t span = hi - lo + 1;
    size_t i = 0;
    for (int f = 0; f < o.frames; ++f)
        for (int r = 0; r < o.rows; ++r)
            for (int c = 0; c < o.columns; ++c)
                for (int s = 0; s < spp; ++s) {
                    int64_t v;
                    if (o.bitsAllocated == 8) // smooth, so lossy JPEG stays close
                        v = 8 + r * 5 + c * 3 + s * 40 + f * 9 + o.patternSeed * 7;
                    else
                        v = r * 211 + c * 37 + s * 1000 + f * 97 + o.patternSeed * 53 + (r * c) % 29;
                    // The double remainder keeps the offset non-negative even when a negative seed
                    // makes v negative. With lo -1024 and span 4096, row 10, column 20, seed 0
                    // gives 2110 + 740 + 26 = 2876 and is stored as 1852, while v = -53 wraps to
                    // 4043 and is stored as 3019.
                    values[i++] = static_cast<int32_t>(lo + ((v % span) + span) % span);
                }
    return values;
}

// Turns the pixel-interleaved values into native bytes, in the layout the planar flag asks for.
// Any bytesPerSample other than 1 is written as two bytes, so callers pass 1 or 2. No padding byte
// is added for an odd total.
QByteArray packPixels(const std::vector<int32_t>& values, int frames, int pixelsPerFrame, int spp, int bytesPerSample,
                      int planar)
{
    QByteArray out(static_cast<qsizetype>(values.size()) * bytesPerSample, Qt::Uninitialized);
    auto* dst = reinterpret_cast<uint8_t*>(out.data());
    for (int f = 0; f < frames; ++f)
        for (int p = 0; p < pixelsPerFrame; ++p)
            for (int s = 0; s < spp; ++s) {
                const size_t src = (size_t(f) * pixelsPerFrame + p) * spp + s;
                // With planar 1 the samples of a frame are grouped by channel, but frames still
                // follow one another whole. In a 2x2 RGB image, frame 0, pixel 1, sample 2 is read
                // from index 5 and written to 2 * 4 + 1 = 9.
                const size_t pos = planar == 1 && spp > 1 ? size_t(f) * pixelsPerFrame * spp + size_t(s) * pixelsPerFrame + p
                                                          : src;
                // The unsigned cast keeps the two's complement bits, so -1024 becomes the bytes 00
                // FC. Bits above bitsStored therefore hold copies of the sign. Splitting by shifts
                // gives little-endian output on any host.
                const auto v = static_cast<uint32_t>(values[src]);
                if (bytesPerSample == 1) {
                    dst[pos] = static_cast<uint8_t>(v);
                } else {
                    dst[pos * 2] = static_cast<uint8_t>(v & 0xff);
                    dst[pos * 2 + 1] = static_cast<uint8_t>((v >> 8) & 0xff);
                }
            }
    return out;
}

// Serialises to the stream if one is given and otherwise to the path. The transfer syntax sets the
// element encoding but does not compress pixels, so for an encapsulated syntax the data set must
// already hold the compressed pixel element.
bool writeDataSet(const gdcm::DataSet& ds, const gdcm::TransferSyntax& ts, std::ostream* stream, const QString& path)
{
    gdcm::Writer writer;
    writer.GetFile().SetDataSet(ds);
    writer.GetFile().GetHeader().SetDataSetTransferSyntax(ts);
    if (stream)
        writer.SetStream(*stream);
    else
        writer.SetFileName(QFile::encodeName(path).constData());
    return writer.Write();
}

// Compresses the native data set's pixels into `target` through GDCM's
// transfer-syntax change, and swaps the pixel element (and what the codec
// changed) in place.
void compressInto(gdcm::DataSet& ds, const gdcm::TransferSyntax& target, int nearLosslessError, DicomFile& file)
{
    // The transfer-syntax change works on a gdcm::Image, not on a data set. Writing the set to
    // memory and reading it back lets GDCM build that image from the tags, so the set must
    // describe a readable image at this point.
    std::stringstream native;
    if (!writeDataSet(ds, gdcm::TransferSyntax::ExplicitVRLittleEndian, &native, QString()))
        fail(QStringLiteral("cannot write the native image"));
    gdcm::ImageReader reader;
    reader.SetStream(native);
    if (!reader.Read())
        fail(QStringLiteral("cannot read back the native image"));

    gdcm::ImageChangeTransferSyntax change;
    change.SetTransferSyntax(target);
    change.SetInput(reader.GetImage());
    // Passed to the change filter by address, so both codecs have to stay alive until Change() has
    // run. Syntaxes matching neither branch below use the codec GDCM picks by itself.
    gdcm::JPEGLSCodec jpegLs;
    gdcm::JPEGCodec jpeg;
    if (target == gdcm::TransferSyntax::JPEGLSNearLossless) {
        jpegLs.SetLossless(false);
        jpegLs.SetLossyError(nearLosslessError);
        change.SetUserCodec(&jpegLs);
    } else if (target == gdcm::TransferSyntax::JPEGBaselineProcess1) {
        jpeg.SetLossless(false);
        jpeg.SetQuality(95);
        change.SetUserCodec(&jpeg);
    }
    if (!change.Change())
        fail(QStringLiteral("GDCM cannot change the transfer syntax to %1").arg(QString::fromLatin1(target.GetString())));

    // The data set has to describe what the codec produced, not what went in, so photometric
    // interpretation and planar configuration are taken from the output image.
    const gdcm::Image& out = change.GetOutput();
    ds.Replace(out.GetDataElement());
    const char* pi = gdcm::PhotometricInterpretation::GetPIString(out.GetPhotometricInterpretation());
    // GDCM's strings may carry their own trailing space. It is trimmed here, and textElement pads
    // again where the length is odd.
    ds.Replace(textElement(0x0028, 0x0004, "CS", QByteArray(pi).trimmed()));
    if (out.GetPixelFormat().GetSamplesPerPixel() > 1) {
        const int planar = static_cast<int>(out.GetPlanarConfiguration());
        ds.Replace(usElement(0x0028, 0x0006, {static_cast<uint16_t>(planar)}));
        // A codec may reorder the channels. Repacking the known values keeps DicomFile::frameBytes
        // in the same channel layout as the Planar Configuration tag in the file.
        if (planar != file.planarConfiguration) {
            file.planarConfiguration = planar;
            file.pixelBytes = packPixels(file.values, file.frames, file.rows * file.columns, file.samplesPerPixel,
                                         file.bitsAllocated / 8, planar);
        }
    }
    // Marks the image as lossy ("01") and names the compression method, which a reader can use to
    // tell that the pixels are not exact.
    if (target.IsLossy()) {
        ds.Replace(textElement(0x0028, 0x2110, "CS", "01"));
        ds.Replace(textElement(0x0028, 0x2114, "CS",
                               target == gdcm::TransferSyntax::JPEGBaselineProcess1 ? "ISO_10918_1" : "ISO_14495_1"));
    }
}

} // namespace

// The encapsulated syntaxes that writeEveryTransferSyntax adds to its native ones. An addition
// here also needs a decision in isLossyTransferSyntax and, if its codec has limits, a skip in that
// loop.
QStringList compressedTransferSyntaxes()
{
    return {QString::fromLatin1(ts::JpegBaseline), QString::fromLatin1(ts::JpegLossless),
            QString::fromLatin1(ts::JpegLosslessSV1), QString::fromLatin1(ts::JpegLsLossless),
            QString::fromLatin1(ts::JpegLsNearLossless), QString::fromLatin1(ts::Rle)};
}

// Tells which files cannot be compared with DicomFile::values exactly, because those values are
// the ones from before compression.
bool isLossyTransferSyntax(const QString& uid)
{
    return uid == QLatin1String(ts::JpegBaseline) || uid == QLatin1String(ts::JpegLsNearLossless);
}

// The mutex is shared by all callers, so UIDs can be requested from several threads at once.
QString generateUid()
{
    static std::mutex mutex; // gdcm::UIDGenerator keeps a static counter
    std::lock_guard<std::mutex> lock(mutex);
    gdcm::UIDGenerator generator;
    return QString::fromLatin1(generator.Generate());
}

// Joins the numbers with the backslash DICOM uses between multiple values, so {0.9, 0.9} becomes
// "0.9\0.9". The 16-byte limit applies to each number, not to the joined text. An empty vector
// gives an empty string.
QByteArray decimalString(const std::vector<double>& values)
{
    QByteArray out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i)
            out += '\\';
        out += dsNumber(values[i]);
    }
    return out;
}

// DICOM values must have an even length. UIDs and binary VRs are padded with a NUL and other text
// with a space: "ISO_10918_1" has 11 characters and is stored as 12. The length is passed
// explicitly, so NUL bytes inside the value survive.
gdcm::DataElement textElement(uint16_t group, uint16_t element, const char* vr, const QByteArray& bytes)
{
    gdcm::DataElement de(gdcm::Tag(group, element));
    const gdcm::VR::VRType type = gdcm::VR::GetVRType(vr);
    de.SetVR(type);
    QByteArray padded = bytes;
    if (padded.size() % 2)
        padded.append(type == gdcm::VR::UI || type == gdcm::VR::OB || type == gdcm::VR::UN ? '\0' : ' ');
    de.SetByteValue(padded.constData(), static_cast<uint32_t>(padded.size()));
    return de;
}

gdcm::DataElement usElement(uint16_t group, uint16_t element, const std::vector<uint16_t>& values)
{
    return binaryElement(group, element, gdcm::VR::US, values);
}
gdcm::DataElement ssElement(uint16_t group, uint16_t element, const std::vector<int16_t>& values)
{
    return binaryElement(group, element, gdcm::VR::SS, values);
}
gdcm::DataElement ulElement(uint16_t group, uint16_t element, const std::vector<uint32_t>& values)
{
    return binaryElement(group, element, gdcm::VR::UL, values);
}
gdcm::DataElement slElement(uint16_t group, uint16_t element, const std::vector<int32_t>& values)
{
    return binaryElement(group, element, gdcm::VR::SL, values);
}
gdcm::DataElement flElement(uint16_t group, uint16_t element, const std::vector<float>& values)
{
    return binaryElement(group, element, gdcm::VR::FL, values);
}
gdcm::DataElement fdElement(uint16_t group, uint16_t element, const std::vector<double>& values)
{
    return binaryElement(group, element, gdcm::VR::FD, values);
}

// Wraps each data set in an item. The sequence and its items have undefined length, so they are
// closed by delimiters and no nested sizes need computing. An empty vector gives a sequence
// without items, which differs from a sequence with one empty item.
gdcm::DataElement sequenceElement(uint16_t group, uint16_t element, const std::vector<gdcm::DataSet>& items)
{
    gdcm::SmartPointer<gdcm::SequenceOfItems> sq = new gdcm::SequenceOfItems;
    sq->SetLengthToUndefined();
    for (const auto& nested : items) {
        gdcm::Item item;
        item.SetVLToUndefined();
        item.SetNestedDataSet(nested);
        sq->AddItem(item);
    }
    gdcm::DataElement de(gdcm::Tag(group, element));
    de.SetVR(gdcm::VR::SQ);
    de.SetValue(*sq);
    de.SetVLToUndefined();
    return de;
}

// Looks up the stored value before any rescale, always in interleaved order, even if the file is
// planar. at() throws past the end of the whole vector, but an oversized column just lands in the
// next row, so the caller keeps each index in range.
int32_t DicomFile::valueAt(int frame, int row, int column, int sample) const
{
    const size_t i = ((size_t(frame) * rows + row) * columns + column) * samplesPerPixel + sample;
    return values.at(i);
}

// Applies slope and intercept to the first sample. Where the options left the rescale out, the
// record holds 1 and 0, and the stored value comes back unchanged. With the PET preset's slope of
// 0.5, stored 100 gives 50.
double DicomFile::modalityValueAt(int frame, int row, int column) const
{
    return valueAt(frame, row, column) * rescaleSlope + rescaleIntercept;
}

// Size of one native frame without padding: 64 x 64 greyscale at 16 bits is 8192 bytes. It does
// not describe the compressed size in the file.
qsizetype DicomFile::frameByteCount() const
{
    return qsizetype(rows) * columns * samplesPerPixel * (bitsAllocated / 8);
}

// Returns the native little-endian bytes whatever the file's transfer syntax, with colour samples
// ordered by planarConfiguration. A frame past the end gives an empty array.
QByteArray DicomFile::frameBytes(int frame) const
{
    return pixelBytes.mid(frame * frameByteCount(), frameByteCount());
}

// Does the whole job for one file: checks the options, fills the record, builds the data set,
// applies the caller's changes, compresses if needed and writes. The record is filled first, and
// the tags reuse its UIDs and positions so that the two agree.
DicomFile writeDicomImage(const QString& folder, const QString& fileName, const DicomImageOptions& o)
{
    const int spp = samplesOf(o.photometric);
    if (o.rows < 1 || o.columns < 1 || o.frames < 1)
        fail(QStringLiteral("empty image"));
    if ((o.bitsAllocated != 8 && o.bitsAllocated != 16) || o.bitsStored < 1 || o.bitsStored > o.bitsAllocated)
        fail(QStringLiteral("unsupported bit depth"));

    const gdcm::TransferSyntax::TSType tsType = gdcm::TransferSyntax::GetTSType(o.transferSyntaxUid.toLatin1().constData());
    // GetTSType returns TS_END for a UID it does not know.
    if (tsType == gdcm::TransferSyntax::TS_END)
        fail(QStringLiteral("unknown transfer syntax %1").arg(o.transferSyntaxUid));
    const gdcm::TransferSyntax targetTs(tsType);

    DicomFile file;
    QDir().mkpath(folder);
    file.path = QDir(folder).absoluteFilePath(fileName);
    file.transferSyntaxUid = o.transferSyntaxUid;
    // Empty UIDs are generated separately on each call, so two calls with empty study or series
    // UIDs produce unrelated files. The functions that write groups of files fill them in
    // beforehand.
    file.studyInstanceUid = o.studyInstanceUid.isEmpty() ? generateUid() : o.studyInstanceUid;
    file.seriesInstanceUid = o.seriesInstanceUid.isEmpty() ? generateUid() : o.seriesInstanceUid;
    file.sopInstanceUid = o.sopInstanceUid.isEmpty() ? generateUid() : o.sopInstanceUid;
    file.frameOfReferenceUid = o.frameOfReferenceUid.isEmpty() ? generateUid() : o.frameOfReferenceUid;
    file.instanceNumber = o.instanceNumber;
    file.rows = o.rows;
    file.columns = o.columns;
    file.frames = o.frames;
    file.samplesPerPixel = spp;
    file.bitsAllocated = o.bitsAllocated;
    file.pixelSigned = o.pixelSigned;
    // Forced to 0 for greyscale, where the layouts are the same and the tag is not written.
    file.planarConfiguration = spp > 1 ? o.planarConfiguration : 0;
    file.rescaleSlope = o.rescaleSlope.value_or(1.0);
    file.rescaleIntercept = o.rescaleIntercept.value_or(0.0);
    file.imageOrientationPatient = o.imageOrientationPatient;
    file.pixelSpacing = o.pixelSpacing;

    file.values = o.pixelValues.empty() ? patternValues(o, spp) : o.pixelValues;
    // Caller-supplied values must cover all frames and samples exactly. Otherwise packPixels would
    // read past the vector or the pixel data would not match the tags.
    if (file.values.size() != size_t(o.frames) * o.rows * o.columns * spp)
        fail(QStringLiteral("pixelValues has %1 values").arg(file.values.size()));
    file.pixelBytes = packPixels(file.values, o.frames, o.rows * o.columns, spp, o.bitsAllocated / 8,
                                 file.planarConfiguration);

    // Frame f lies at the first position plus f * frameSpacing along the normal: with spacing 4
    // and axial orientation, frame 3 is 12 further in z. Without a position the list stays empty,
    // and the per-frame groups below leave their position out.
    if (o.imagePositionPatient) {
        const auto normal = normalOf(o.imageOrientationPatient.value_or(std::array<double, 6>{1, 0, 0, 0, 1, 0}));
        for (int f = 0; f < o.frames; ++f) {
            std::array<double, 3> p = *o.imagePositionPatient;
            for (int k = 0; k < 3; ++k)
                p[k] += f * o.frameSpacing * normal[k];
            file.framePositions.push_back(p);
        }
    }

    // ISO_IR 192 is DICOM's name for UTF-8. Any other declared set gets Latin-1 bytes, so text in
    // another encoding has to be supplied as raw bytes through extraElements or editDataSet.
    const bool utf8 = o.specificCharacterSet.trimmed().toUpper() == QLatin1String("ISO_IR 192");
    gdcm::DataSet ds;
    DataSetBuilder b(ds, utf8);

    b.ascii(0x0008, 0x0005, "CS", o.specificCharacterSet);
    if (!o.imageType.isEmpty())
        b.ascii(0x0008, 0x0008, "CS", o.imageType.join(QLatin1Char('\\')));
    const QString sopClass = o.sopClassUid.isEmpty() ? defaultSopClass(o) : o.sopClassUid;
    b.ascii(0x0008, 0x0016, "UI", sopClass);
    b.ascii(0x0008, 0x0018, "UI", file.sopInstanceUid);
    b.ascii(0x0008, 0x0020, "DA", o.studyDate);
    b.ascii(0x0008, 0x0021, "DA", o.seriesDate);
    b.ascii(0x0008, 0x0022, "DA", o.acquisitionDate);
    b.ascii(0x0008, 0x0030, "TM", o.studyTime);
    b.ascii(0x0008, 0x0031, "TM", o.seriesTime);
    b.ascii(0x0008, 0x0032, "TM", o.acquisitionTime);
    b.ascii(0x0008, 0x0060, "CS", o.modality);
    b.text(0x0008, 0x1030, "LO", o.studyDescription);
    b.text(0x0008, 0x103E, "LO", o.seriesDescription);
    b.text(0x0010, 0x0010, "PN", o.patientName);
    b.text(0x0010, 0x0020, "LO", o.patientId);
    b.ascii(0x0010, 0x0030, "DA", o.patientBirthDate);
    b.ascii(0x0010, 0x0040, "CS", o.patientSex);
    b.ascii(0x0010, 0x1010, "AS", o.patientAge);
    b.ds(0x0010, 0x1020, o.patientSize);
    b.ds(0x0010, 0x1030, o.patientWeight);
    b.ascii(0x0020, 0x000D, "UI", file.studyInstanceUid);
    b.ascii(0x0020, 0x000E, "UI", file.seriesInstanceUid);
    b.is(0x0020, 0x0011, o.seriesNumber);
    b.is(0x0020, 0x0013, o.instanceNumber);
    b.ascii(0x0020, 0x0052, "UI", file.frameOfReferenceUid);

    // Geometry stays out of the top level as soon as it goes into functional groups or detector
    // information, so a reader finds it only if it looks inside those sequences.
    const bool topGeometry = !o.enhancedFunctionalGroups && !o.geometryInDetectorInformation;
    if (topGeometry) {
        if (o.imagePositionPatient)
            b.ds(0x0020, 0x0032, std::vector<double>(o.imagePositionPatient->begin(), o.imagePositionPatient->end()));
        if (o.imageOrientationPatient)
            b.ds(0x0020, 0x0037,
                 std::vector<double>(o.imageOrientationPatient->begin(), o.imageOrientationPatient->end()));
    }
    // Enhanced images carry spacing, window and rescale in the functional groups instead. Writing
    // them here as well would hide a reader that ignores the groups.
    if (!o.enhancedFunctionalGroups) {
        b.ds(0x0018, 0x0050, o.sliceThickness);
        b.ds(0x0018, 0x0088, o.spacingBetweenSlices);
        if (o.pixelSpacing)
            b.ds(0x0028, 0x0030, {(*o.pixelSpacing)[0], (*o.pixelSpacing)[1]});
        b.ds(0x0028, 0x1050, o.windowCenter);
        b.ds(0x0028, 0x1051, o.windowWidth);
        b.ds(0x0028, 0x1052, o.rescaleIntercept);
        b.ds(0x0028, 0x1053, o.rescaleSlope);
        b.ascii(0x0028, 0x1054, "LO", o.rescaleType);
    }

    b.us(0x0028, 0x0002, static_cast<uint16_t>(spp));
    b.ascii(0x0028, 0x0004, "CS", QString::fromLatin1(photometricText(o.photometric)));
    if (spp > 1)
        b.us(0x0028, 0x0006, static_cast<uint16_t>(file.planarConfiguration));
    if (o.frames > 1)
        b.is(0x0028, 0x0008, o.frames);
    b.us(0x0028, 0x0010, static_cast<uint16_t>(o.rows));
    b.us(0x0028, 0x0011, static_cast<uint16_t>(o.columns));
    b.us(0x0028, 0x0100, static_cast<uint16_t>(o.bitsAllocated));
    b.us(0x0028, 0x0101, static_cast<uint16_t>(o.bitsStored));
    // High Bit: the stored bits sit at the low end of the allocated word, so 12 stored bits give
    // 11.
    b.us(0x0028, 0x0102, static_cast<uint16_t>(o.bitsStored - 1));
    b.us(0x0028, 0x0103, o.pixelSigned ? 1 : 0);

    if (o.enhancedFunctionalGroups) {
        std::vector<gdcm::DataElement> shared;
        std::vector<gdcm::DataElement> measures;
        if (o.pixelSpacing)
            measures.push_back(textElement(0x0028, 0x0030, "DS", decimalString({(*o.pixelSpacing)[0], (*o.pixelSpacing)[1]})));
        if (o.sliceThickness)
            measures.push_back(textElement(0x0018, 0x0050, "DS", decimalString({*o.sliceThickness})));
        if (o.spacingBetweenSlices)
            measures.push_back(textElement(0x0018, 0x0088, "DS", decimalString({*o.spacingBetweenSlices})));
        if (!measures.empty())
            shared.push_back(sequenceElement(0x0028, 0x9110, {itemWith(measures)}));
        if (o.imageOrientationPatient)
            shared.push_back(sequenceElement(
                0x0020, 0x9116,
                {itemWith({textElement(0x0020, 0x0037, "DS",
                                       decimalString(std::vector<double>(o.imageOrientationPatient->begin(),
                                                                         o.imageOrientationPatient->end())))})}));
        // One given value is enough to write the complete transform, with 0, 1 or "HU" filling the
        // gaps. The classic branch above differs: it writes just the tags that are set.
        if (o.rescaleSlope || o.rescaleIntercept) {
            std::vector<gdcm::DataElement> transform;
            transform.push_back(textElement(0x0028, 0x1052, "DS", decimalString({o.rescaleIntercept.value_or(0.0)})));
            transform.push_back(textElement(0x0028, 0x1053, "DS", decimalString({o.rescaleSlope.value_or(1.0)})));
            transform.push_back(textElement(0x0028, 0x1054, "LO",
                                            (o.rescaleType.isEmpty() ? QStringLiteral("HU") : o.rescaleType).toLatin1()));
            shared.push_back(sequenceElement(0x0028, 0x9145, {itemWith(transform)}));
        }
        ds.Replace(sequenceElement(0x5200, 0x9229, {itemWith(shared)}));

        std::vector<gdcm::DataSet> perFrame;
        for (int f = 0; f < o.frames; ++f) {
            std::vector<gdcm::DataElement> groups;
            // In-stack positions count from 1, while f counts from 0.
            groups.push_back(sequenceElement(0x0020, 0x9111, {itemWith({ulElement(0x0020, 0x9057, {uint32_t(f + 1)})})}));
            if (!file.framePositions.empty()) {
                const auto& p = file.framePositions[size_t(f)];
                groups.push_back(sequenceElement(
                    0x0020, 0x9113, {itemWith({textElement(0x0020, 0x0032, "DS", decimalString({p[0], p[1], p[2]}))})}));
            }
            // The centre rises by 10 per frame at constant width, so a starting centre of 40 gives
            // 60 in frame 2. Reusing the first frame's window for all of them therefore gives a
            // visibly wrong result.
            if (o.windowCenter && o.windowWidth)
                groups.push_back(sequenceElement(
                    0x0028, 0x9132,
                    {itemWith({textElement(0x0028, 0x1050, "DS", decimalString({*o.windowCenter + 10.0 * f})),
                               textElement(0x0028, 0x1051, "DS", decimalString({*o.windowWidth}))})}));
            perFrame.push_back(itemWith(groups));
        }
        ds.Replace(sequenceElement(0x5200, 0x9230, perFrame));
    }

    // Holds the position of the first frame alone. frameSpacing is not written anywhere, so a
    // reader derives the later frames from the slice spacing tags, and these must agree with
    // frameSpacing for DicomFile::framePositions to match.
    if (o.geometryInDetectorInformation) {
        std::vector<gdcm::DataElement> detector;
        if (o.imagePositionPatient)
            detector.push_back(textElement(
                0x0020, 0x0032, "DS",
                decimalString(std::vector<double>(o.imagePositionPatient->begin(), o.imagePositionPatient->end()))));
        if (o.imageOrientationPatient)
            detector.push_back(textElement(
                0x0020, 0x0037, "DS",
                decimalString(std::vector<double>(o.imageOrientationPatient->begin(), o.imageOrientationPatient->end()))));
        ds.Replace(sequenceElement(0x0054, 0x0022, {itemWith(detector)}));
    }

    if (o.modality == QLatin1String("NM") && o.frames > 1) {
        // Frames of a reconstructed NM image are slices.
        gdcm::DataElement fip(gdcm::Tag(0x0028, 0x0009));
        fip.SetVR(gdcm::VR::AT);
        // An AT value is a tag stored as group, then element. It points the Frame Increment
        // Pointer at (0054,0080), the slice vector written next, which numbers the slices from 1.
        const uint16_t at[2] = {0x0054, 0x0080};
        fip.SetByteValue(reinterpret_cast<const char*>(at), 4);
        ds.Replace(fip);
        std::vector<uint16_t> sliceVector;
        for (int f = 0; f < o.frames; ++f)
            sliceVector.push_back(uint16_t(f + 1));
        ds.Replace(usElement(0x0054, 0x0080, sliceVector));
        b.us(0x0054, 0x0081, static_cast<uint16_t>(o.frames));
    }

    if (o.pet) {
        const PetAttributes& pet = *o.pet;
        b.ascii(0x0054, 0x1001, "CS", pet.units);
        b.ascii(0x0028, 0x0051, "CS", pet.correctedImage);
        b.ascii(0x0054, 0x1102, "CS", pet.decayCorrection);
        b.ds(0x0054, 0x1300, pet.frameReferenceTime);
        if (pet.actualFrameDuration) // IS in the dictionary: whole milliseconds
            b.is(0x0018, 0x1242, int(std::lround(*pet.actualFrameDuration)));
        std::vector<gdcm::DataElement> radio;
        if (!pet.radiopharmaceutical.isEmpty())
            radio.push_back(textElement(0x0018, 0x0031, "LO", pet.radiopharmaceutical.toLatin1()));
        if (pet.radiopharmaceuticalStartTime)
            radio.push_back(textElement(0x0018, 0x1072, "TM", pet.radiopharmaceuticalStartTime->toLatin1()));
        if (pet.radionuclideTotalDose)
            radio.push_back(textElement(0x0018, 0x1074, "DS", decimalString({*pet.radionuclideTotalDose})));
        if (pet.radionuclideHalfLife)
            radio.push_back(textElement(0x0018, 0x1075, "DS", decimalString({*pet.radionuclideHalfLife})));
        if (pet.radiopharmaceuticalStartDateTime)
            radio.push_back(textElement(0x0018, 0x1078, "DT", pet.radiopharmaceuticalStartDateTime->toLatin1()));
        // Written even when no dose field is set, in which case it holds one empty item.
        ds.Replace(sequenceElement(0x0054, 0x0016, {itemWith(radio)}));
        if (pet.philipsSuvScaleFactor || pet.philipsActivityConcentrationScaleFactor) {
            // The private creator in element 0010 reserves elements 1000 to 10FF of this group.
            // Without it a reader cannot tell whose private tags the two factors are.
            b.raw(0x7053, 0x0010, "LO", "Philips PET Private Group");
            b.ds(0x7053, 0x1000, pet.philipsSuvScaleFactor);
            b.ds(0x7053, 0x1009, pet.philipsActivityConcentrationScaleFactor);
        }
    }

    gdcm::DataElement pixels(gdcm::Tag(0x7FE0, 0x0010));
    pixels.SetVR(o.bitsAllocated == 8 ? gdcm::VR::OB : gdcm::VR::OW);
    // The padding goes onto a copy, because the element needs an even length while pixelBytes must
    // stay exactly frames * frameByteCount(). A 3x3 image at 8 bits has 9 bytes in the record and
    // 10 in the file.
    QByteArray paddedPixels = file.pixelBytes;
    if (paddedPixels.size() % 2)
        paddedPixels.append('\0');
    pixels.SetByteValue(paddedPixels.constData(), static_cast<uint32_t>(paddedPixels.size()));
    ds.Replace(pixels);

    // The order decides who wins: extra elements replace built ones, removals also hit extras, and
    // the hook sees the result of both. It all happens before compression, so edits reach
    // encapsulated files too, but they must leave an image GDCM can read back. The returned record
    // does not follow these changes.
    for (const auto& de : o.extraElements)
        ds.Replace(de);
    for (const auto& tag : o.removedTags)
        ds.Remove(tag);
    if (o.editDataSet)
        o.editDataSet(ds);

    // GDCM's JPEG encoder turns RGB into YCbCr but leaves the photometric as RGB.
    if (tsType == gdcm::TransferSyntax::JPEGBaselineProcess1 && (spp != 1 || o.bitsAllocated != 8))
        fail(QStringLiteral("JPEG baseline needs 8-bit greyscale"));
    // Native syntaxes skip this step and differ just in how the writer encodes the elements.
    if (targetTs.IsEncapsulated())
        compressInto(ds, targetTs, o.nearLosslessError, file);

    if (!writeDataSet(ds, targetTs, nullptr, file.path))
        fail(QStringLiteral("cannot write %1").arg(file.path));
    return file;
}

// Takes the options by value, so the caller's copy keeps its own transfer syntax.
DicomFile writeDicomImageAs(const QString& folder, const QString& fileName, DicomImageOptions options,
                            const QString& transferSyntaxUid)
{
    options.transferSyntaxUid = transferSyntaxUid;
    return writeDicomImage(folder, fileName, options);
}

// Writes the same image once per syntax, named prefix_uid.dcm. All UIDs are fixed before the loop,
// because writeDicomImage would otherwise generate new ones per file and the copies would no
// longer be the same instance. The result holds nine files, or eight when JPEG baseline does not
// fit.
std::vector<DicomFile> writeEveryTransferSyntax(const QString& folder, const DicomImageOptions& options,
                                                const QString& namePrefix)
{
    DicomImageOptions base = options;
    if (base.sopInstanceUid.isEmpty())
        base.sopInstanceUid = generateUid();
    if (base.studyInstanceUid.isEmpty())
        base.studyInstanceUid = generateUid();
    if (base.seriesInstanceUid.isEmpty())
        base.seriesInstanceUid = generateUid();
    if (base.frameOfReferenceUid.isEmpty())
        base.frameOfReferenceUid = generateUid();
    QStringList syntaxes = {QString::fromLatin1(ts::ExplicitVrLittleEndian), QString::fromLatin1(ts::ImplicitVrLittleEndian),
                            QString::fromLatin1(ts::ExplicitVrBigEndian)};
    syntaxes += compressedTransferSyntaxes();
    // Mirrors the baseline check in writeDicomImage, which would throw and end the whole run. The
    // two conditions have to change together.
    const bool baselineFits = base.photometric != Photometric::Rgb && base.bitsAllocated == 8;
    std::vector<DicomFile> files;
    for (const QString& uid : syntaxes) {
        if (uid == QLatin1String(ts::JpegBaseline) && !baselineFits)
            continue;
        files.push_back(writeDicomImageAs(folder, QStringLiteral("%1_%2.dcm").arg(namePrefix, uid), base, uid));
    }
    return files;
}

// Writes slices that share study, series and frame of reference, stepping the position along the
// normal of the base orientation. Instance number and pattern seed rise by one per slice, so
// neighbouring slices differ in content. Files are named from prefix_001.dcm on, and a count of
// zero gives an empty list.
std::vector<DicomFile> writeDicomSeries(const QString& folder, const DicomImageOptions& first, int slices,
                                        double sliceSpacing, const QString& namePrefix,
                                        const std::function<void(int, DicomImageOptions&)>& perSlice)
{
    DicomImageOptions base = first;
    if (base.studyInstanceUid.isEmpty())
        base.studyInstanceUid = generateUid();
    if (base.seriesInstanceUid.isEmpty())
        base.seriesInstanceUid = generateUid();
    if (base.frameOfReferenceUid.isEmpty())
        base.frameOfReferenceUid = generateUid();
    // A spacing of zero or less means "use the slice thickness", or 1.0 if that is unset.
    // spacingBetweenSlices is not consulted, so a series with gaps has to pass its spacing
    // explicitly.
    const double step = sliceSpacing > 0 ? sliceSpacing : base.sliceThickness.value_or(1.0);
    const auto normal = normalOf(base.imageOrientationPatient.value_or(std::array<double, 6>{1, 0, 0, 0, 1, 0}));

    std::vector<DicomFile> files;
    for (int i = 0; i < slices; ++i) {
        // Starts from the base again each time, so offsets are i * step rather than a running sum,
        // and a perSlice change does not leak into the next slice.
        DicomImageOptions o = base;
        // Clearing the UID makes writeDicomImage generate a new one per slice. A UID set in the
        // first options would otherwise be repeated across the series.
        o.sopInstanceUid.clear();
        o.instanceNumber = first.instanceNumber + i;
        o.patternSeed = first.patternSeed + i;
        if (o.imagePositionPatient)
            for (int k = 0; k < 3; ++k)
                (*o.imagePositionPatient)[k] += i * step * normal[k];
        // Runs last, so it can override the number, position, seed or UIDs set above.
        if (perSlice)
            perSlice(i, o);
        files.push_back(writeDicomImage(folder, QStringLiteral("%1_%2.dcm").arg(namePrefix).arg(i + 1, 3, 10, QLatin1Char('0')), o));
    }
    return files;
}

// Adds the rescale type and leaves everything else to the defaults of DicomImageOptions, so a
// change to those defaults reaches every preset built on this one.
DicomImageOptions ctOptions()
{
    DicomImageOptions o;
    o.rescaleType = QStringLiteral("HU");
    return o;
}

DicomImageOptions obliqueCtOptions()
{
    DicomImageOptions o = ctOptions();
    // Row direction rotated 30 degrees about z; column direction also tilted 20 degrees out of the axial plane.
    const double a = 30.0 * M_PI / 180.0;
    const double t = 20.0 * M_PI / 180.0;
    // Six decimals survive the trip through DS text exactly and fit its 16 bytes. The row
    // direction becomes (0.866025, 0.5, 0) and the column direction (-0.469846, 0.813798,
    // 0.34202), still perpendicular unit vectors to within that rounding.
    auto round6 = [](double v) { return std::round(v * 1e6) / 1e6; };
    o.imageOrientationPatient = std::array<double, 6>{round6(std::cos(a)), round6(std::sin(a)), 0.0,
                                                      round6(-std::sin(a) * std::cos(t)),
                                                      round6(std::cos(a) * std::cos(t)), round6(std::sin(t))};
    o.imageType = {QStringLiteral("ORIGINAL"), QStringLiteral("PRIMARY"), QStringLiteral("OBLIQUE")};
    o.seriesDescription = QStringLiteral("Oblique series");
    return o;
}

// Unsigned 12-bit image without rescale tags, so modality values equal stored values. Thickness
// 3.0 with spacing 3.5 leaves a gap of 0.5 between slices, which tells the two tags apart.
DicomImageOptions mrOptions()
{
    DicomImageOptions o;
    o.modality = QStringLiteral("MR");
    o.pixelSigned = false;
    o.bitsStored = 12;
    o.rescaleSlope.reset();
    o.rescaleIntercept.reset();
    o.windowCenter = 1200.0;
    o.windowWidth = 2000.0;
    o.sliceThickness = 3.0;
    o.spacingBetweenSlices = 3.5;
    o.pixelSpacing = std::array<double, 2>{0.9, 0.9};
    o.imageType = {QStringLiteral("ORIGINAL"), QStringLiteral("PRIMARY"), QStringLiteral("M"), QStringLiteral("ND")};
    o.extraElements.push_back(textElement(0x0018, 0x0020, "CS", "SE"));       // Scanning Sequence
    o.extraElements.push_back(textElement(0x0018, 0x0080, "DS", "500"));      // Repetition Time
    o.extraElements.push_back(textElement(0x0018, 0x0081, "DS", "15"));       // Echo Time
    o.extraElements.push_back(textElement(0x0018, 0x0087, "DS", "1.5"));      // Magnetic Field Strength
    return o;
}

// Classic multi-frame layout: the top-level position belongs to the first frame, and the file
// holds no position for the others.
DicomImageOptions multiFrameOptions(int frames)
{
    DicomImageOptions o = ctOptions();
    o.frames = frames;
    o.seriesDescription = QStringLiteral("Multi-frame");
    return o;
}

// The enhanced flag changes the default storage class and moves geometry, window and rescale into
// the shared and per-frame groups.
DicomImageOptions enhancedCtOptions(int frames)
{
    DicomImageOptions o = ctOptions();
    o.frames = frames;
    o.enhancedFunctionalGroups = true;
    o.imageType = {QStringLiteral("ORIGINAL"), QStringLiteral("PRIMARY"), QStringLiteral("AXIAL"), QStringLiteral("NONE")};
    o.seriesDescription = QStringLiteral("Enhanced CT");
    return o;
}

// With more than one frame, the NM modality also triggers the slice vector in writeDicomImage.
// spacingBetweenSlices and frameSpacing are both 4.0 and must be changed together, since the first
// is what the file states and the second is what DicomFile::framePositions uses.
DicomImageOptions nmReconTomoOptions(int frames)
{
    DicomImageOptions o;
    o.modality = QStringLiteral("NM");
    o.frames = frames;
    o.pixelSigned = false;
    o.rescaleSlope.reset();
    o.rescaleIntercept.reset();
    o.windowCenter.reset();
    o.windowWidth.reset();
    o.pixelSpacing = std::array<double, 2>{4.0, 4.0};
    o.sliceThickness = 4.0;
    o.spacingBetweenSlices = 4.0;
    o.frameSpacing = 4.0;
    o.geometryInDetectorInformation = true;
    o.imageType = {QStringLiteral("DERIVED"), QStringLiteral("PRIMARY"), QStringLiteral("RECON TOMO"),
                   QStringLiteral("EMISSION")};
    o.seriesDescription = QStringLiteral("NM recon tomo");
    return o;
}

// Slope 0.5 makes modality values differ from stored ones, so a skipped rescale shows. For "CNTS"
// a private SUV factor is added, because counts alone carry no activity scale.
DicomImageOptions petOptions(const QString& units)
{
    DicomImageOptions o;
    o.modality = QStringLiteral("PT");
    o.pixelSigned = false;
    o.rescaleSlope = 0.5;
    o.rescaleIntercept = 0.0;
    o.rescaleType.clear();
    o.windowCenter = 5000.0;
    o.windowWidth = 10000.0;
    o.pixelSpacing = std::array<double, 2>{4.0, 4.0};
    o.sliceThickness = 3.0;
    o.seriesTime = QStringLiteral("100000");
    o.acquisitionTime = QStringLiteral("100000");
    o.imageType = {QStringLiteral("ORIGINAL"), QStringLiteral("PRIMARY")};
    o.seriesDescription = QStringLiteral("PET");
    PetAttributes pet;
    pet.units = units;
    if (units == QLatin1String("CNTS"))
        pet.philipsSuvScaleFactor = 0.000123;
    o.pet = pet;
    return o;
}

// Centre 2048 and width 4096 span the full unsigned 12-bit range.
DicomImageOptions monochrome1Options()
{
    DicomImageOptions o;
    o.modality = QStringLiteral("CR");
    o.photometric = Photometric::Monochrome1;
    o.pixelSigned = false;
    o.bitsStored = 12;
    o.rescaleSlope.reset();
    o.rescaleIntercept.reset();
    o.windowCenter = 2048.0;
    o.windowWidth = 4096.0;
    o.imageType = {QStringLiteral("ORIGINAL"), QStringLiteral("PRIMARY")};
    o.seriesDescription = QStringLiteral("Monochrome1");
    return o;
}

// Eight bits per sample in either channel layout. Window and rescale are removed, as they apply to
// greyscale values.
DicomImageOptions rgbOptions(int planarConfiguration)
{
    DicomImageOptions o;
    o.modality = QStringLiteral("OT");
    o.photometric = Photometric::Rgb;
    o.planarConfiguration = planarConfiguration;
    o.bitsAllocated = 8;
    o.bitsStored = 8;
    o.pixelSigned = false;
    o.rescaleSlope.reset();
    o.rescaleIntercept.reset();
    o.windowCenter.reset();
    o.windowWidth.reset();
    o.imageType = {QStringLiteral("DERIVED"), QStringLiteral("SECONDARY")};
    o.seriesDescription = QStringLiteral("RGB");
    return o;
}

// The CT preset narrowed to unsigned bytes, with a window spanning 0..255. Eight allocated bits
// are also what JPEG baseline requires here.
DicomImageOptions eightBitOptions()
{
    DicomImageOptions o = ctOptions();
    o.bitsAllocated = 8;
    o.bitsStored = 8;
    o.pixelSigned = false;
    o.rescaleIntercept = 0.0;
    o.windowCenter = 128.0;
    o.windowWidth = 256.0;
    return o;
}

std::vector<DicomFile> writeCtSeries(const QString& folder, int slices, const QString& namePrefix)
{
    return writeDicomSeries(folder, ctOptions(), slices, 0.0, namePrefix);
}

std::vector<DicomFile> writeObliqueSeries(const QString& folder, int slices)
{
    return writeDicomSeries(folder, obliqueCtOptions(), slices, 0.0, QStringLiteral("oblique"));
}

// Rows run along +y and columns along -z, so the normal is (-1, 0, 0) and x decreases from slice
// to slice.
std::vector<DicomFile> writeSagittalSeries(const QString& folder, int slices)
{
    DicomImageOptions o = ctOptions();
    o.imageOrientationPatient = std::array<double, 6>{0, 1, 0, 0, 0, -1};
    o.imageType = {QStringLiteral("ORIGINAL"), QStringLiteral("PRIMARY"), QStringLiteral("SAGITTAL")};
    o.seriesDescription = QStringLiteral("Sagittal series");
    return writeDicomSeries(folder, o, slices, 0.0, QStringLiteral("sagittal"));
}

// Passes 3.5 so that the positions match the spacing tag in mrOptions. A zero would fall back to
// the thickness of 3.0.
std::vector<DicomFile> writeMrSeries(const QString& folder, int slices)
{
    return writeDicomSeries(folder, mrOptions(), slices, 3.5, QStringLiteral("mr"));
}

// The caller's attributes replace those of the preset as a whole, including any scale factor
// petOptions added for the units. Acquisition times advance one second per slice while the series
// time stays at 100000: slice index 5 gets "100005". The modulo keeps the seconds valid, so times
// repeat after 60 slices.
std::vector<DicomFile> writePetSeries(const QString& folder, const PetAttributes& pet, int slices)
{
    DicomImageOptions o = petOptions(pet.units);
    o.pet = pet;
    return writeDicomSeries(folder, o, slices, 0.0, QStringLiteral("pet"), [](int i, DicomImageOptions& slice) {
        slice.acquisitionTime = QStringLiteral("1000%1").arg(i % 60, 2, 10, QLatin1Char('0'));
    });
}

} // namespace velmora::test
