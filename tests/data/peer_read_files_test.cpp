// Files that dcmtk and pydicom read, written by pydicom at test time, which GDCM aborts on or is not
// given as they stand: values of odd length inside sequence items, file meta information without
// its group length, empty functional group macros, sequence lengths that fall short of their items,
// sequences stored as UN in big endian, enhanced images without an orientation. The structural check
// keeps refusing the bytes as they stand; GDCM reads the bytes the viewer gives it in their place
// without ending the process (shown in child processes, beside the bytes as they stand, which do end
// it), and every reader of the viewer takes them as pydicom (or, where pydicom misreads them, dcmtk)
// reads them.

#include "data/dicom/dicom_file_check.h"
#include "data/dicom/gdcm_readable_bytes.h"
#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_registry.h"
#include "data/dicom/palette_hiding_image_reader.h"
#include "data/dicom/tag_read.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "support/cached_file.h"
#include "support/child_survival.h"
#include "support/peer_read_files.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <gdcmFile.h>
#include <gdcmImage.h>
#include <gdcmImageReader.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmTrace.h>
#include <gdcmWriter.h>

#include <optional>
#include <sstream>
#include <string>

using namespace data::dicom;
using data::dicom::wadouri::DataSetCacheManager;
using velmora::test::PeerReadFile;

namespace {

QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// pydicom's stored values of every frame as the little-endian 16-bit samples a decode gives.
QByteArray littleEndianSamples(const QList<QList<int>>& frames)
{
    QByteArray bytes;
    for (const QList<int>& frame : frames)
        for (const int value : frame) {
            char sample[2];
            qToLittleEndian(quint16(value & 0xFFFF), sample);
            bytes.append(sample, 2);
        }
    return bytes;
}

// What the viewer does with GDCM on a file's bytes: the import's header read, the whole read with
// the pixels decoded, and the data set written out again (as a tag dump sums the item lengths).
void readAsTheViewerDoes(const QByteArray& bytes)
{
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetError(false);
    try {
        std::istringstream header(std::string(bytes.constData(), size_t(bytes.size())));
        PaletteHidingImageReader headerReader;
        headerReader.SetStream(header);
        (void)headerReader.ReadUpToPixelData();
        std::istringstream whole(std::string(bytes.constData(), size_t(bytes.size())));
        PaletteHidingImageReader reader;
        reader.SetStream(whole);
        if (!reader.Read())
            return;
        const gdcm::Image& image = reader.GetImage();
        if (checkGdcmImageBeforeDecode(image)) {
            std::vector<char> buffer(image.GetBufferLength());
            (void)image.GetBuffer(buffer.data());
        }
        std::ostringstream written;
        gdcm::Writer writer;
        writer.SetStream(written);
        writer.SetFile(reader.GetFile());
        (void)writer.Write();
    } catch (...) {
    }
}

// The element at the end of a path of sequence tags, in item 1 of each (a sequence GDCM kept as
// bytes, as it keeps implicit VR ones, parsed); nothing when missing.
std::optional<gdcm::DataElement> elementAt(const gdcm::DataSet& dataSet, const QStringList& path)
{
    const auto tagOf = [](const QString& text) {
        const uint32_t key = text.toUInt(nullptr, 16);
        return gdcm::Tag(uint16_t(key >> 16), uint16_t(key & 0xFFFF));
    };
    gdcm::DataSet ds = dataSet;
    for (qsizetype i = 0; i + 1 < path.size(); ++i) {
        if (!ds.FindDataElement(tagOf(path.at(i))))
            return std::nullopt;
        const gdcm::SmartPointer<gdcm::SequenceOfItems> items = ds.GetDataElement(tagOf(path.at(i))).GetValueAsSQ();
        if (!items || items->GetNumberOfItems() == 0)
            return std::nullopt;
        const gdcm::DataSet nested = items->GetItem(1).GetNestedDataSet();
        ds = nested;
    }
    if (!ds.FindDataElement(tagOf(path.last())))
        return std::nullopt;
    return ds.GetDataElement(tagOf(path.last()));
}

// Files no reader can take whole, even once prepared: refused, saying why.
bool refusedAsPrepared(const PeerReadFile& file)
{
    return file.kind == QLatin1String("oddrefused") || (file.kind == QLatin1String("seqlength") && file.shortBy < 0);
}

// The samples dcmdump reads from the file's Pixel Data, as 16-bit words.
std::optional<QList<int>> dcmtkSamples(const QString& path)
{
    QProcess dump;
    dump.start(QStringLiteral("dcmdump"), {QStringLiteral("+L"), QStringLiteral("+P"), QStringLiteral("7fe0,0010"), path});
    if (!dump.waitForFinished(60000) || dump.exitCode() != 0)
        return std::nullopt;
    const QByteArray line = dump.readAllStandardOutput().trimmed();
    const qsizetype start = line.indexOf(" OW ");
    if (start < 0)
        return std::nullopt;
    QList<int> samples;
    for (const QByteArray& word : line.mid(start + 4).split(' ').first().split('\\'))
        samples.append(int(word.toUInt(nullptr, 16)));
    return samples;
}

class PeerReadFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QString error;
        files = velmora::test::writePeerReadFiles(dir.path(), &error);
        ASSERT_FALSE(files.isEmpty()) << error.toStdString();
        DataSetCacheManager::instance().purge();
    }

    QTemporaryDir dir;
    QList<PeerReadFile> files;
};

TEST_F(PeerReadFilesTest, TheCheckRefusesTheBytesAsTheyStandAndPassesWhatGdcmIsGiven)
{
    // Where GDCM reads an empty macro, and what each refusal says.
    const auto refusal = [](const PeerReadFile& file) -> QString {
        if (file.kind.startsWith(QLatin1String("odd")))
            return QStringLiteral("odd length");
        if (file.kind == QLatin1String("nogl"))
            return QStringLiteral("does not start with its group length");
        if (file.kind == QLatin1String("seqlength"))
            return file.shortBy > 0 ? QStringLiteral("bytes short of its items") : QStringLiteral("past its last item");
        if (file.kind == QLatin1String("unsequence")) {
            // One of defined length dcmtk and GDCM both keep as bytes.
            if (file.name.contains(QLatin1String("_big_")) && !file.name.endsWith(QLatin1String("_of_defined_length")))
                return QStringLiteral("stored as UN of undefined length in a big endian data set");
            return file.name.contains(QLatin1String("_odd")) ? QStringLiteral("odd length") : QString();
        }
        if (file.kind == QLatin1String("nogeometry")) // GDCM is given a stand-in orientation while it reads
            return file.variant == QLatin1String("orientation_empty") ? QStringLiteral("without an item") : QString();
        if (file.emptyMacro == QLatin1String("PlanePositionSequence")
            || file.emptyMacro == QLatin1String("PixelMeasuresSequence"))
            return QStringLiteral("without an item");
        return {}; // a macro GDCM does not read: taken as it stands
    };
    int edited = 0;
    for (const PeerReadFile& file : files) {
        SCOPED_TRACE(file.name.toStdString());
        const QByteArray raw = bytesOf(file.path);
        const DicomFileCheckResult asItStands = checkDicomBytesStructure(raw);
        const QString expected = refusal(file);
        EXPECT_EQ(asItStands.ok, expected.isEmpty()) << asItStands.reason.toStdString();
        EXPECT_TRUE(asItStands.reason.contains(expected)) << asItStands.reason.toStdString();

        QByteArray holder;
        const GdcmReadableBytes readable = gdcmReadableBytes(raw, holder);
        if (refusedAsPrepared(file)) {
            // The pad would not fit the value's 16-bit length, the data set is deflated, or no item
            // is found where a sequence's length says (dcmtk refuses it too): refused, saying why.
            EXPECT_FALSE(readable.check.ok);
            EXPECT_TRUE(readable.check.reason.contains(expected)) << readable.check.reason.toStdString();
            continue;
        }
        ASSERT_TRUE(readable.check.ok) << readable.check.reason.toStdString();
        EXPECT_FALSE(readable.fileMetaMade);
        EXPECT_EQ(readable.edited.isEmpty(), expected.isEmpty() || file.kind == QLatin1String("nogl"));
        edited += readable.edited.size();
        EXPECT_EQ(readable.bytes != QByteArrayView(raw), !expected.isEmpty());
        // The header check takes the same bytes.
        QByteArray headerHolder;
        const GdcmReadableBytes header = gdcmReadableBytes(raw, headerHolder, true);
        EXPECT_TRUE(header.check.ok) << header.check.reason.toStdString();
    }
    EXPECT_GE(edited, 34);
}

TEST_F(PeerReadFilesTest, GdcmReadsWhatItIsGivenWhereTheBytesAsTheyStandEndTheProcess)
{
    QList<QByteArray> given;
    QList<QByteArray> asTheyStand;
    QStringList names;
    for (const PeerReadFile& file : files) {
        if (refusedAsPrepared(file))
            continue;
        const QByteArray raw = bytesOf(file.path);
        QByteArray holder;
        const GdcmReadableBytes readable = gdcmReadableBytes(raw, holder);
        ASSERT_TRUE(readable.check.ok) << file.name.toStdString() << ": " << readable.check.reason.toStdString();
        given.append(readable.bytes.toByteArray());
        asTheyStand.append(raw);
        names.append(file.name);
    }
    for (const size_t deadly : velmora::test::inputsThatEndTheProcess(
             size_t(given.size()), [&given](size_t i) { readAsTheViewerDoes(given.at(qsizetype(i))); }))
        ADD_FAILURE() << "GDCM ended the process on the bytes given for "
                      << (deadly < size_t(names.size()) ? names.at(qsizetype(deadly)).toStdString() : "?");
    // The faults are real: these files as they stand end it.
    QStringList ended;
    for (const size_t deadly : velmora::test::inputsThatEndTheProcess(
             size_t(asTheyStand.size()), [&asTheyStand](size_t i) { readAsTheViewerDoes(asTheyStand.at(qsizetype(i))); }))
        ended.append(names.value(qsizetype(deadly)));
    for (const char* name : {"odd_modality_lut_defined", "odd_voi_lut_defined", "odd_referenced_image_defined",
                             "odd_nested_defined", "oddun_private_defined", "emptymacro_position_frame2",
                             "unsequence_little_odd_nested_defined"})
        EXPECT_TRUE(ended.contains(QLatin1String(name))) << name << " did not end the process: " << ended.join(' ').toStdString();
    // An enhanced image without an orientation is no fault of its bytes: the viewer's reader gives
    // GDCM a stand-in orientation while it reads. GDCM's own reader ends the process on them.
    QList<QByteArray> withoutOrientation;
    for (const PeerReadFile& file : velmora::test::peerReadFilesOf(files, QStringLiteral("nogeometry")))
        withoutOrientation.append(bytesOf(file.path));
    const std::vector<size_t> endedByGdcm = velmora::test::inputsThatEndTheProcess(
        size_t(withoutOrientation.size()), [&withoutOrientation](size_t i) {
            gdcm::Trace::SetWarning(false);
            gdcm::Trace::SetError(false);
            const QByteArray& bytes = withoutOrientation.at(qsizetype(i));
            std::istringstream stream(std::string(bytes.constData(), size_t(bytes.size())));
            gdcm::ImageReader reader;
            reader.SetStream(stream);
            (void)reader.Read();
        });
    // All but the one whose orientation has no value, which GDCM reads as whatever memory holds.
    EXPECT_EQ(endedByGdcm.size(), size_t(withoutOrientation.size() - 1));
}

TEST_F(PeerReadFilesTest, EveryReaderTakesThemAsPydicomReadsThem)
{
    for (const PeerReadFile& file : files) {
        if (refusedAsPrepared(file))
            continue;
        SCOPED_TRACE(file.name.toStdString());
        QString readError;
        const std::shared_ptr<const wadouri::LoadedDataSet> loaded =
            velmora::test::readThroughDataSetCache(file.path, &readError);
        ASSERT_TRUE(loaded) << readError.toStdString();
        EXPECT_EQ(tagRead::readTagRawString(*loaded->dataSet, QStringLiteral("00080018")), file.sopInstanceUid);
        EXPECT_EQ(loaded->pixelData, littleEndianSamples(file.frames));
        const std::shared_ptr<const gdcm::DataSet> header = wadouri::readDataSetHeader(file.path);
        ASSERT_TRUE(header);
        const std::shared_ptr<const gdcm::File> asItIs = wadouri::readDicomFileAsItIs(file.path);
        ASSERT_TRUE(asItIs);
        // The file's own meta information is shown, with the transfer syntax it names.
        EXPECT_FALSE(asItIs->GetHeader().IsEmpty());
        EXPECT_EQ(asItIs->GetHeader().GetDataSetTransferSyntax(), gdcm::TransferSyntax::GetTSType(
                                                                      loaded->transferSyntaxUid.toLatin1().constData()));
        for (const gdcm::DataSet* read : {loaded->dataSet.get(), header.get(), &asItIs->GetDataSet()}) {
            SCOPED_TRACE(read == header.get() ? "header read" : read == loaded->dataSet.get() ? "cache read" : "read as it is");
            if (file.kind == QLatin1String("odd")) {
                // The value as pydicom reads it, with the pad the standard asks for; LUT Data (16-bit
                // words) without its odd byte, which holds no whole entry.
                const std::optional<gdcm::DataElement> odd = elementAt(*read, file.oddPath);
                ASSERT_TRUE(odd);
                ASSERT_NE(odd->GetByteValue(), nullptr);
                const QByteArray value(odd->GetByteValue()->GetPointer(), qsizetype(odd->GetVL()));
                if (file.oddPath.last() == QLatin1String("00283006")) {
                    // GDCM holds 16-bit words in the machine's order.
                    QByteArray words = file.oddValue.chopped(1);
                    if (file.name.contains(QLatin1String("_big_")))
                        for (qsizetype i = 0; i + 1 < words.size(); i += 2)
                            std::swap(words[i], words[i + 1]);
                    EXPECT_EQ(value, words);
                } else {
                    EXPECT_EQ(value.size(), file.oddValue.size() + 1);
                    EXPECT_TRUE(value.startsWith(file.oddValue)) << value.toHex().toStdString();
                }
            }
            if (file.kind == QLatin1String("seqlength")) {
                // Both items, whole, and the elements after the sequence as they were.
                QStringList path{QStringLiteral("00081140"), QStringLiteral("00081155")};
                if (file.name.contains(QLatin1String("nested")))
                    path.prepend(QStringLiteral("00081115"));
                ASSERT_TRUE(elementAt(*read, path));
                path.removeLast();
                const std::optional<gdcm::DataElement> sequence = elementAt(*read, path);
                ASSERT_TRUE(sequence);
                const gdcm::SmartPointer<gdcm::SequenceOfItems> items = sequence->GetValueAsSQ();
                ASSERT_TRUE(items);
                EXPECT_EQ(items->GetNumberOfItems(), 2u);
                EXPECT_EQ(tagRead::readTagRawString(*read, QStringLiteral("00100020")), QStringLiteral("PEER1"));
            }
            if (file.kind == QLatin1String("unsequence") && !file.name.contains(QLatin1String("_odd"))
                && !file.name.contains(QLatin1String("nested"))) {
                // The private sequence's items as written.
                const int items = file.name.endsWith(QLatin1String("_empty")) ? 0
                                  : file.name.endsWith(QLatin1String("_two_items")) ? 2
                                                                                     : 1;
                for (int i = 1; i <= 2; ++i) {
                    const gdcm::DataSet* item = tagRead::readSequenceItemDataSet(*read, QStringLiteral("00091010"), i);
                    EXPECT_EQ(item != nullptr, i <= items) << i;
                    if (item)
                        EXPECT_EQ(tagRead::readTagRawString(*item, QStringLiteral("00081160")),
                                  i == 1 ? QStringLiteral("12") : QStringLiteral("34"));
                }
            }
            if (file.kind == QLatin1String("emptymacro")) {
                // The frame has no such macro; the other frames keep theirs.
                const gdcm::DataSet* frame =
                    tagRead::readSequenceItemDataSet(*read, QStringLiteral("52009230"), file.emptyFrame);
                ASSERT_NE(frame, nullptr);
                EXPECT_EQ(tagRead::readFirstSequenceItemDataSet(*frame, QStringLiteral("00289132")) != nullptr,
                          file.emptyMacro != QLatin1String("FrameVOILUTSequence"));
                EXPECT_EQ(tagRead::readFirstSequenceItemDataSet(*frame, QStringLiteral("00209113")) != nullptr,
                          file.emptyMacro != QLatin1String("PlanePositionSequence"));
                for (int other = 1; other <= 5; ++other) {
                    if (other == file.emptyFrame)
                        continue;
                    const gdcm::DataSet* item = tagRead::readSequenceItemDataSet(*read, QStringLiteral("52009230"), other);
                    ASSERT_NE(item, nullptr);
                    const gdcm::DataSet* voi = tagRead::readFirstSequenceItemDataSet(*item, QStringLiteral("00289132"));
                    ASSERT_NE(voi, nullptr);
                    EXPECT_EQ(tagRead::readTagNumberValue(*voi, QStringLiteral("00281050"), 0), 100.0 * other);
                }
            }
        }
    }
}

// An enhanced image without an orientation is shown frame by frame and placed nowhere: each frame
// keeps its position, its orientation is the assumed one (so no volume takes it).
TEST_F(PeerReadFilesTest, FramesWithoutAnOrientationArePlacedNowhere)
{
    int seen = 0;
    for (const PeerReadFile& file : velmora::test::peerReadFilesOf(files, QStringLiteral("nogeometry"))) {
        SCOPED_TRACE(file.name.toStdString());
        QString readError;
        ASSERT_TRUE(velmora::test::readThroughDataSetCache(file.path, &readError)) << readError.toStdString();
        for (int frame = 1; frame <= 4; ++frame) {
            const std::optional<ImagePlaneModuleMetadata> plane =
                MetaData::instance().get<ImagePlaneModuleMetadata>(wadouri::buildFileImageId(file.path, frame));
            ASSERT_TRUE(plane);
            EXPECT_TRUE(plane->orientationAssumed) << frame;
            // The viewer does not read functional groups GDCM keeps as bytes (implicit VR).
            if (file.name.endsWith(QLatin1String("_implicit")))
                continue;
            EXPECT_FALSE(plane->positionAssumed) << frame;
            ASSERT_TRUE(plane->imagePositionPatient && plane->imagePositionPatient->size() == 3);
            EXPECT_EQ(plane->imagePositionPatient->at(2), 2.0 * (frame - 1));
        }
        ++seen;
    }
    EXPECT_EQ(seen, 8);
}

// dcmtk reads every one of them, odd lengths and all (dcmdump exits 0 and shows the odd value,
// padded), but for a sequence whose length runs past its items; its pixels are pydicom's or, where
// pydicom misreads the file, those written; it draws every frame of an enhanced image without an
// orientation.
TEST_F(PeerReadFilesTest, DcmtkReadsThemAll)
{
    for (const PeerReadFile& file : files) {
        SCOPED_TRACE(file.name.toStdString());
        QProcess dump;
        dump.start(QStringLiteral("dcmdump"), {QStringLiteral("+P"), QStringLiteral("0008,1160"), file.path});
        ASSERT_TRUE(dump.waitForFinished(60000));
        if (file.kind == QLatin1String("seqlength") && file.shortBy < 0) {
            EXPECT_NE(dump.exitCode(), 0);
            continue;
        }
        EXPECT_EQ(dump.exitCode(), 0) << dump.readAllStandardError().toStdString();
        if (file.kind == QLatin1String("seqlength") || file.kind == QLatin1String("unsequence")
            || file.kind == QLatin1String("nogeometry")) {
            QList<int> written;
            for (const QList<int>& frame : file.frames)
                for (const int value : frame)
                    written.append(value & 0xFFFF);
            EXPECT_EQ(dcmtkSamples(file.path), written);
        }
        if (file.kind == QLatin1String("nogeometry")) {
            QTemporaryDir drawn;
            QProcess draw;
            draw.start(QStringLiteral("dcmj2pnm"), {QStringLiteral("+Fa"), file.path, drawn.filePath(QStringLiteral("f"))});
            ASSERT_TRUE(draw.waitForFinished(60000));
            EXPECT_EQ(draw.exitCode(), 0) << draw.readAllStandardError().toStdString();
            EXPECT_EQ(QDir(drawn.path()).entryList(QDir::Files).size(), 4);
        }
        if (!file.oddPath.isEmpty() && file.oddPath.last() == QLatin1String("00081160"))
            EXPECT_TRUE(dump.readAllStandardOutput().contains("[" + file.oddValue));
    }
}

} // namespace
