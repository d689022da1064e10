// A real study folder: beside the images lie reports, plans, waveforms, documents and broken
// files. The import takes the images, names every other file by what it holds, and leaves the
// library consistent; GDCM never sees a class it does not read as an image.

#include "library_fixture.h"
#include "support/study_folder_with_objects.h"

#include "data/dicom/non_image_kind.h"

#include <QSet>

using namespace velmora::test;
using data::dicom::NonImageKind;
using services::standalone::StandaloneDicomImportFailure;
using services::standalone::StandaloneDicomImportFailureKind;
using services::standalone::StandaloneDicomImportResult;

namespace {

// Checks how files that are not images are sorted, at two levels. The folder test writes a mixed
// study folder, imports it and holds the result against the list the writer returned: each entry
// carries the path, outcome and kind expected of it, and the path links it to its failure record.
// It then compares the library's rows with the files on disk. The table test asks the classifier
// alone, UID by UID, with no library behind it.
class ImportObjectsTest : public LibraryFixture {};

// The path must match exactly as the import reported it; null means no failure was recorded for
// it. The pointer reaches into result.failures, so result must outlive it unchanged.
const StandaloneDicomImportFailure* failureFor(const StandaloneDicomImportResult& result, const QString& path)
{
    for (const StandaloneDicomImportFailure& failure : result.failures)
        if (failure.path == path)
            return &failure;
    return nullptr;
}

TEST_F(ImportObjectsTest, StudyFolderImportsItsImagesAndNamesEveryOtherFile)
{
    QString error;
    const QList<StudyFolderEntry> entries = writeStudyFolderWithObjects(source(QStringLiteral("study")), &error);
    ASSERT_FALSE(entries.isEmpty()) << error.toStdString();

    const StandaloneDicomImportResult result = importNow({source(QStringLiteral("study"))});
    int images = 0;
    for (const StudyFolderEntry& entry : entries)
        images += entry.outcome == QLatin1String("image") ? 1 : 0;
    // The counts below are derived from the entries, so this fixed 3 pins the folder itself: a
    // writer that made fewer images would otherwise lower the expectations along with the result.
    ASSERT_EQ(images, 3);
    EXPECT_EQ(result.scannedFileCount, entries.size());
    EXPECT_EQ(result.importedFileCount, images);
    EXPECT_EQ(result.failedFileCount, entries.size() - images);

    // The CT series whole, in instance order.
    ASSERT_EQ(seriesCount(result.studyDisplaySetGroups), 1);
    const services::models::DisplaySet& ct = result.studyDisplaySetGroups.first().displaySets.first();
    EXPECT_EQ(ct.imageIds.size(), 3);
    EXPECT_EQ(ct.modality, QStringLiteral("CT"));

    for (const StudyFolderEntry& entry : entries) {
        SCOPED_TRACE(entry.path.toStdString());
        const StandaloneDicomImportFailure* failure = failureFor(result, entry.path);
        if (entry.outcome == QLatin1String("image")) {
            EXPECT_EQ(failure, nullptr);
            continue;
        }
        // Asserted, not just expected, because the checks below dereference the pointer.
        ASSERT_NE(failure, nullptr);
        EXPECT_FALSE(failure->reason.isEmpty());
        // A file refused as not DICOM has no object kind to compare, so its check ends here.
        if (entry.outcome == QLatin1String("refused")) {
            EXPECT_EQ(failure->kind, StandaloneDicomImportFailureKind::NotDicom);
            continue;
        }
        EXPECT_EQ(failure->kind, StandaloneDicomImportFailureKind::NoImage) << failure->reason.toStdString();
        // The entry's kind is the last part of the text key, so renaming a key means changing the
        // folder writer's kinds too.
        EXPECT_EQ(data::dicom::nonImageKindTextKey(failure->objectKind),
                  QStringLiteral("dialog.message.objectKind.") + entry.kind)
            << failure->reason.toStdString();
        // Matches the English wording, so a change to that text must be made here as well.
        EXPECT_TRUE(failure->reason.contains(QStringLiteral("no image to show"))) << failure->reason.toStdString();
    }

    // Consistent: every row has its file, every managed file has its row, nothing half-written.
    const QStringList rows = instanceFilePaths();
    // Counted as a list first, since the set below would merge two rows that share one path.
    EXPECT_EQ(rows.size(), images);
    QSet<QString> managedFiles;
    for (const QString& relative : filesBelow(managed()))
        managedFiles.insert(QDir(managed()).absoluteFilePath(relative));
    // Equality works both ways: a row without its file and a leftover file without a row both
    // fail. The paths below the managed folder are relative, hence made absolute above.
    EXPECT_EQ(QSet<QString>(rows.cbegin(), rows.cend()), managedFiles);
    for (const QString& row : rows)
        EXPECT_TRUE(QFileInfo(row).isFile()) << row.toStdString();
}

TEST(NonImageKind, NamesTheStorageClassFamilies)
{
    // Close numbers need exact limits: 66 is raw data, 66.1 a registration, 66.5 a surface
    // segmentation, yet 66.4 is Other. Likewise a prefix ending in 1.1.9 without its closing dot
    // would take 1.1.98 for a waveform.
    const std::pair<const char*, NonImageKind> cases[] = {
        {"1.2.840.10008.5.1.4.1.1.88.11", NonImageKind::StructuredReport},
        {"1.2.840.10008.5.1.4.1.1.88.67", NonImageKind::StructuredReport},
        {"1.2.840.10008.5.1.4.1.1.88.59", NonImageKind::KeyObjectSelection},
        {"1.2.840.10008.5.1.4.1.1.11.1", NonImageKind::PresentationState},
        {"1.2.840.10008.5.1.4.1.1.9.1.1", NonImageKind::Waveform},
        {"1.2.840.10008.5.1.4.1.1.481.5", NonImageKind::RtPlan},
        {"1.2.840.10008.5.1.4.1.1.481.8", NonImageKind::RtPlan},
        {"1.2.840.10008.5.1.4.1.1.481.3", NonImageKind::RtStructureSet},
        {"1.2.840.10008.5.1.4.1.1.481.4", NonImageKind::RtTreatmentRecord},
        {"1.2.840.10008.5.1.4.1.1.104.1", NonImageKind::EncapsulatedDocument},
        {"1.2.840.10008.5.1.4.1.1.66", NonImageKind::RawData},
        {"1.2.840.10008.5.1.4.1.1.66.1", NonImageKind::Registration},
        {"1.2.840.10008.5.1.4.1.1.66.5", NonImageKind::SurfaceSegmentation},
        {"1.2.840.10008.5.1.4.1.1.4.2", NonImageKind::Spectroscopy},
        {"1.2.840.10008.1.3.10", NonImageKind::Directory},
        // Neighbours that are none of these.
        {"1.2.840.10008.5.1.4.1.1.66.4", NonImageKind::Other},  // segmentation
        {"1.2.840.10008.5.1.4.1.1.481.2", NonImageKind::Other}, // RT dose
        {"1.2.840.10008.5.1.4.1.1.98", NonImageKind::Other},
        {"1.2.840.10008.5.1.4.1.1.1", NonImageKind::Other},
        {"", NonImageKind::Other},
    };
    for (const auto& [uid, kind] : cases)
        EXPECT_EQ(data::dicom::nonImageKindOfSopClass(QString::fromLatin1(uid)), kind) << uid;
}

} // namespace
