// An import of several batches of files, read, written and flushed on many threads at once: the
// rows, managed copies and report lines must be what a file-by-file import gives, judged against
// pydicom's reading of the same files, and again when a later import replaces some of them.

#include "library_fixture.h"
#include "python_runner.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <dirent.h>

using namespace velmora::test;
using services::standalone::StandaloneDicomImportFailureKind;
using services::standalone::StandaloneDicomImportResult;

namespace {

// What pydicom makes of each file below a folder: path -> {"uids": [study, series, sop],
// "instance": n, "frames": n, "pixels": bool}, or {"error": text} when it refuses the file.
QJsonObject pydicomView(const QString& folder)
{
    const QString script = QStringLiteral(R"(
import json, os, sys
import pydicom
out = {}
for top, dirs, files in os.walk(sys.argv[1]):
    for name in files:
        path = os.path.join(top, name)
        try:
            ds = pydicom.dcmread(path)
            out[path] = {"uids": [str(ds.StudyInstanceUID), str(ds.SeriesInstanceUID), str(ds.SOPInstanceUID)],
                         "instance": int(ds.InstanceNumber), "frames": int(ds.get("NumberOfFrames", 1)),
                         "pixels": "PixelData" in ds}
        except Exception as error:
            out[path] = {"error": type(error).__name__}
print(json.dumps(out))
)");
    const PythonRun run = runPythonScript(script, {folder});
    if (!run.ran || run.exitCode != 0) {
        ADD_FAILURE() << "pydicom could not read the folder: " << run.errors.toStdString();
        return {};
    }
    return QJsonDocument::fromJson(run.output).object();
}

// The folder's file names in the order the directory lists them (readdir), as a walk meets them.
QStringList listedOrder(const QString& folder)
{
    QStringList names;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (dir == nullptr)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (!name.startsWith(QLatin1Char('.')))
            names.append(folder + QLatin1Char('/') + name);
    }
    ::closedir(dir);
    return names;
}

class ImportBatchesTest : public LibraryFixture {
protected:
    bool pythonHasPydicom()
    {
        const PythonRun probe = runPythonScript(QStringLiteral("import pydicom"));
        return probe.ran && probe.exitCode == 0;
    }

    QString managedPath(const QJsonArray& uids) const
    {
        return managed() + QLatin1Char('/') + uids.at(0).toString() + QLatin1Char('/') + uids.at(1).toString()
               + QLatin1Char('/') + uids.at(2).toString() + QStringLiteral(".dcm");
    }

    // Every file pydicom reads with pixel data has its row and a byte-equal managed copy, and
    // nothing else lies in the managed folder; the failures are exactly the other files, by kind.
    void expectLibraryMatches(const QJsonObject& view, const StandaloneDicomImportResult& result)
    {
        QSet<QString> expectedFailures;
        QHash<QString, QString> expectedKinds;
        QSet<QString> managedFiles;
        int frames = 0;
        for (auto it = view.begin(); it != view.end(); ++it) {
            const QJsonObject file = it.value().toObject();
            if (file.contains(QStringLiteral("error")) || !file.value(QStringLiteral("pixels")).toBool()) {
                expectedFailures.insert(it.key());
                continue;
            }
            const QJsonArray uids = file.value(QStringLiteral("uids")).toArray();
            const QString copy = managedPath(uids);
            managedFiles.insert(copy);
            EXPECT_TRUE(QFileInfo::exists(copy) && bytesOf(copy) == bytesOf(it.key()))
                << copy.toStdString() << " is not a copy of " << it.key().toStdString();
            EXPECT_EQ(instanceColumn(uids.at(2).toString(), QStringLiteral("file_path")), copy);
            EXPECT_EQ(instanceColumn(uids.at(2).toString(), QStringLiteral("instance_number")),
                      QString::number(file.value(QStringLiteral("instance")).toInt()));
            EXPECT_EQ(instanceColumn(uids.at(2).toString(), QStringLiteral("number_of_frames")),
                      QString::number(file.value(QStringLiteral("frames")).toInt()));
        }
        for (const QString& copy : std::as_const(managedFiles)) {
            const QString sop = QFileInfo(copy).completeBaseName();
            frames += rowCountWhere(QStringLiteral("standalone_frames"), QStringLiteral("sop_instance_uid"), sop);
        }

        QSet<QString> failed;
        for (const auto& failure : result.failures) {
            failed.insert(failure.path);
            const QJsonObject file = view.value(failure.path).toObject();
            const StandaloneDicomImportFailureKind kind = file.contains(QStringLiteral("error"))
                                                              ? StandaloneDicomImportFailureKind::NotDicom
                                                              : StandaloneDicomImportFailureKind::NoImage;
            EXPECT_EQ(failure.kind, kind) << failure.path.toStdString() << ": " << failure.reason.toStdString();
            EXPECT_FALSE(failure.reason.isEmpty());
        }
        EXPECT_EQ(failed, expectedFailures);
        EXPECT_EQ(result.failedFileCount, expectedFailures.size());
        EXPECT_EQ(result.importedFileCount + result.failedFileCount, view.size());

        QSet<QString> present;
        for (const QString& file : filesBelow(managed()))
            present.insert(managed() + QLatin1Char('/') + file);
        EXPECT_EQ(present, managedFiles);
        EXPECT_EQ(rowCount(QStringLiteral("standalone_instances")), managedFiles.size());
        EXPECT_EQ(rowCount(QStringLiteral("standalone_pending_files")), 0);
        int imageIds = 0;
        for (const auto& group : result.studyDisplaySetGroups)
            for (const auto& set : group.displaySets)
                imageIds += int(set.imageIds.size());
        EXPECT_EQ(imageIds, frames);
        EXPECT_EQ(rowCount(QStringLiteral("standalone_frames")), frames);
    }

    // Within each folder the failures come in the order the walk met the files.
    static void expectFailuresInWalkOrder(const StandaloneDicomImportResult& result, const QStringList& folders)
    {
        for (const QString& folder : folders) {
            QStringList reported;
            for (const auto& failure : result.failures) {
                if (QFileInfo(failure.path).absolutePath() == folder)
                    reported.append(failure.path);
            }
            QStringList listed;
            for (const QString& path : listedOrder(folder)) {
                if (reported.contains(path))
                    listed.append(path);
            }
            EXPECT_EQ(reported, listed) << folder.toStdString();
        }
    }
};

TEST_F(ImportBatchesTest, ManySeriesWithBadFilesAmongThemImportWhatPydicomReads)
{
    if (!pythonHasPydicom())
        GTEST_SKIP() << "python3 with pydicom is not installed";

    // Four series in two studies, over 280 files: about six batches (the first of 32 files, the
    // next larger), so reading, writing and flushing of different batches overlap. Between the
    // images: text, truncated and empty files, and images without pixel data.
    const QString many = source(QStringLiteral("many"));
    struct SeriesCase {
        const char* folder;
        DicomImageOptions options;
        int files;
    };
    DicomImageOptions secondStudy = ctOptions();
    secondStudy.studyInstanceUid = QStringLiteral("1.2.826.0.1.3680043.8.498.8800");
    const SeriesCase series[] = {
        {"ct", ctOptions(), 90},
        {"mr", mrOptions(), 80},
        {"other-study", secondStudy, 60},
        {"multi", multiFrameOptions(2), 30},
    };
    QStringList folders;
    for (const SeriesCase& s : series) {
        const QString folder = many + QLatin1Char('/') + QString::fromLatin1(s.folder);
        folders.append(folder);
        const std::vector<DicomFile> files = writeDicomSeries(folder, s.options, s.files);
        for (int i = 0; i < s.files; i += 37) {
            ASSERT_TRUE(writeBytes(folder + QStringLiteral("/notes_%1.dcm").arg(i), "not a DICOM file"));
            ASSERT_TRUE(writeBytes(folder + QStringLiteral("/cut_%1.dcm").arg(i),
                                   bytesOf(files.at(size_t(i)).path).left(200)));
        }
        ASSERT_TRUE(writeBytes(folder + QStringLiteral("/empty.dcm"), QByteArray()));
        DicomImageOptions noPixels = s.options;
        noPixels.removedTags = {gdcm::Tag(0x7FE0, 0x0010)};
        noPixels.seriesInstanceUid = files.front().seriesInstanceUid;
        noPixels.studyInstanceUid = files.front().studyInstanceUid;
        writeDicomImage(folder, QStringLiteral("nopixels.dcm"), noPixels);
    }
    const QJsonObject view = pydicomView(many);
    ASSERT_GT(view.size(), 280);

    const StandaloneDicomImportResult first = importNow({many});
    EXPECT_EQ(first.scannedFileCount, view.size());
    EXPECT_EQ(first.replacedFileCount, 0);
    expectLibraryMatches(view, first);
    expectFailuresInWalkOrder(first, folders);

    // Again with other bytes for every third CT image (same UIDs) beside the unchanged folder: in
    // one import the originals, walked first, are kept and the changed ones are not stored, each
    // naming its original; imported alone afterwards, the changed ones replace their copies.
    const QString changed = source(QStringLiteral("changed"));
    int changedCount = 0;
    for (auto it = view.begin(); it != view.end(); ++it) {
        const QJsonObject file = it.value().toObject();
        if (!it.key().startsWith(folders.at(0) + QLatin1Char('/')) || file.contains(QStringLiteral("error"))
            || !file.value(QStringLiteral("pixels")).toBool() || file.value(QStringLiteral("instance")).toInt() % 3 != 0)
            continue;
        const QJsonArray uids = file.value(QStringLiteral("uids")).toArray();
        DicomImageOptions options = ctOptions();
        options.studyInstanceUid = uids.at(0).toString();
        options.seriesInstanceUid = uids.at(1).toString();
        options.sopInstanceUid = uids.at(2).toString();
        options.instanceNumber = file.value(QStringLiteral("instance")).toInt();
        options.patternSeed = 1000 + options.instanceNumber;
        writeDicomImage(changed, QFileInfo(it.key()).fileName(), options);
        ++changedCount;
    }
    ASSERT_GT(changedCount, 25);
    const QJsonObject changedView = pydicomView(changed);
    ASSERT_EQ(changedView.size(), changedCount);

    const StandaloneDicomImportResult together = importNow({many, changed});
    EXPECT_EQ(together.replacedFileCount, 0);
    EXPECT_EQ(together.unchangedFileCount, first.importedFileCount);
    EXPECT_EQ(together.importedFileCount, first.importedFileCount);
    EXPECT_EQ(together.failures.size(), first.failures.size() + changedCount);
    EXPECT_EQ(together.importedFileCount + together.failedFileCount, together.scannedFileCount);
    for (const auto& failure : together.failures) {
        if (!failure.path.startsWith(changed + QLatin1Char('/')))
            continue;
        EXPECT_EQ(failure.kind, StandaloneDicomImportFailureKind::DuplicateSop);
        EXPECT_EQ(failure.keptPath, folders.at(0) + QLatin1Char('/') + QFileInfo(failure.path).fileName());
    }
    expectLibraryMatches(view, [&together, &changed] {
        StandaloneDicomImportResult withoutChanged = together;
        withoutChanged.failures.removeIf([&changed](const auto& failure) { return failure.path.startsWith(changed); });
        withoutChanged.failedFileCount = int(withoutChanged.failures.size());
        return withoutChanged;
    }());

    const StandaloneDicomImportResult replacing = importNow({changed});
    EXPECT_EQ(replacing.replacedFileCount, changedCount);
    EXPECT_EQ(replacing.importedFileCount, changedCount);
    // The library now holds the first folder as pydicom read it, with the changed files' bytes and
    // attributes in place of the originals.
    QJsonObject now = view;
    for (auto it = now.begin(); it != now.end();) {
        const QString replacement = changed + QLatin1Char('/') + QFileInfo(it.key()).fileName();
        if (it.key().startsWith(folders.at(0) + QLatin1Char('/')) && changedView.contains(replacement)) {
            it = now.erase(it);
            continue;
        }
        ++it;
    }
    for (auto it = changedView.begin(); it != changedView.end(); ++it)
        now.insert(it.key(), it.value());
    StandaloneDicomImportResult asIfOnce = first;
    asIfOnce.studyDisplaySetGroups = replacing.studyDisplaySetGroups;
    expectLibraryMatches(now, asIfOnce);
    expectFailuresInWalkOrder(together, folders);
}

// Pixel data and Series Instance UID of each file, as pydicom reads them: path -> [pixels in hex,
// series].
QJsonObject pydicomPixels(const QStringList& paths)
{
    const QString script = QStringLiteral(R"(
import json, sys
import pydicom
out = {}
for path in sys.argv[1:]:
    ds = pydicom.dcmread(path)
    out[path] = [ds.PixelData.hex(), str(ds.SeriesInstanceUID)]
print(json.dumps(out))
)");
    const PythonRun run = runPythonScript(script, paths);
    if (!run.ran || run.exitCode != 0) {
        ADD_FAILURE() << "pydicom could not read the files: " << run.errors.toStdString();
        return {};
    }
    return QJsonDocument::fromJson(run.output).object();
}

// Two files of each SOP Instance UID. In one import (in one folder, where the walk's order decides
// which comes first, or as files given in order) the first is stored and the later one, with other
// pixels, is not: it fails naming the first, and the counts add up to the files scanned. Across two
// imports the later replaces the stored one and counts as one replacement. A byte-equal twin counts
// as unchanged instead.
struct PairCase {
    const char* name;
    bool otherPixels;
    enum { OneFolder, GivenInOrder, TwoImports } layout;
};

class ImportPairsTest : public ImportBatchesTest, public ::testing::WithParamInterface<PairCase> {};

TEST_P(ImportPairsTest, TheFirstFileOfAnInstanceInAnImportOrTheLaterImportIsStored)
{
    if (!pythonHasPydicom())
        GTEST_SKIP() << "python3 with pydicom is not installed";
    const PairCase& c = GetParam();
    const int instances = 10;
    const QString folder = source(QStringLiteral("pairs"));
    const QString later = c.layout == PairCase::TwoImports ? source(QStringLiteral("later")) : folder;
    DicomImageOptions options = ctOptions();
    options.rows = 8;
    options.columns = 8;
    options.studyInstanceUid = generateUid();
    options.seriesInstanceUid = generateUid();
    const QString otherSeries = generateUid();
    QHash<QString, QStringList> filesOfSop; // SOP Instance UID -> its two files, in the order given
    QStringList given;
    for (int i = 0; i < instances; ++i) {
        options.sopInstanceUid = generateUid();
        options.instanceNumber = i + 1;
        options.patternSeed = i;
        const DicomFile first = writeDicomImage(folder, QStringLiteral("a%1.dcm").arg(i), options);
        QString second = later + QStringLiteral("/b%1.dcm").arg(i);
        if (c.otherPixels) {
            DicomImageOptions other = options;
            other.seriesInstanceUid = otherSeries;
            other.patternSeed = 100 + i;
            second = writeDicomImage(later, QFileInfo(second).fileName(), other).path;
        } else {
            ASSERT_TRUE(QDir().mkpath(later));
            ASSERT_TRUE(QFile::copy(first.path, second));
        }
        filesOfSop.insert(options.sopInstanceUid, {first.path, second});
        given << first.path << second;
    }

    StandaloneDicomImportResult result;
    switch (c.layout) {
    case PairCase::OneFolder: {
        result = importNow({folder});
        // The walk meets the files in the order the folder lists them.
        const QStringList order = listedOrder(folder);
        for (QStringList& pair : filesOfSop)
            std::sort(pair.begin(), pair.end(),
                      [&order](const QString& a, const QString& b) { return order.indexOf(a) < order.indexOf(b); });
        break;
    }
    case PairCase::GivenInOrder:
        result = importNow(given);
        break;
    case PairCase::TwoImports: {
        const StandaloneDicomImportResult before = importNow({folder});
        ASSERT_EQ(before.importedFileCount, instances);
        ASSERT_EQ(before.replacedFileCount + before.unchangedFileCount, 0);
        result = importNow({later});
        break;
    }
    }
    const bool oneImport = c.layout != PairCase::TwoImports;
    const int files = oneImport ? 2 * instances : instances;
    // In one import the later file of other pixels is not stored; its row names the first.
    const bool laterRefused = oneImport && c.otherPixels;
    EXPECT_EQ(result.scannedFileCount, files);
    EXPECT_EQ(result.importedFileCount, laterRefused ? instances : files);
    EXPECT_EQ(result.failedFileCount, laterRefused ? instances : 0);
    EXPECT_EQ(result.importedFileCount + result.failedFileCount, result.scannedFileCount);
    EXPECT_EQ(result.replacedFileCount, c.otherPixels && !oneImport ? instances : 0);
    EXPECT_EQ(result.unchangedFileCount, c.otherPixels ? 0 : instances);
    for (const auto& failure : result.failures) {
        EXPECT_EQ(failure.kind, StandaloneDicomImportFailureKind::DuplicateSop);
        const auto pair = std::find_if(filesOfSop.cbegin(), filesOfSop.cend(),
                                       [&failure](const QStringList& two) { return two.last() == failure.path; });
        ASSERT_NE(pair, filesOfSop.cend()) << failure.path.toStdString();
        EXPECT_EQ(failure.keptPath, pair->first());
    }
    EXPECT_EQ(rowCount(QStringLiteral("standalone_instances")), instances);
    EXPECT_EQ(filesBelow(managed()).size(), instances) << filesBelow(managed()).join(QLatin1Char(',')).toStdString();

    // Each stored copy, read by pydicom, holds the stored file's pixels, and its row names that
    // file's series.
    QStringList stored;
    for (auto it = filesOfSop.cbegin(); it != filesOfSop.cend(); ++it)
        stored.append(instanceColumn(it.key(), QStringLiteral("file_path")));
    const QJsonObject read = pydicomPixels(stored + given);
    for (auto it = filesOfSop.cbegin(); it != filesOfSop.cend(); ++it) {
        const QString copy = instanceColumn(it.key(), QStringLiteral("file_path"));
        const QString kept = laterRefused ? it.value().first() : it.value().last();
        const QString other = laterRefused ? it.value().last() : it.value().first();
        const QJsonArray expected = read.value(kept).toArray();
        const QJsonArray actual = read.value(copy).toArray();
        ASSERT_EQ(expected.size(), 2) << kept.toStdString();
        EXPECT_EQ(actual.at(0).toString(), expected.at(0).toString()) << copy.toStdString() << " holds other pixels";
        EXPECT_EQ(actual.at(1).toString(), expected.at(1).toString());
        EXPECT_EQ(instanceColumn(it.key(), QStringLiteral("series_instance_uid")), expected.at(1).toString());
        if (c.otherPixels)
            EXPECT_NE(read.value(other).toArray().at(0).toString(), expected.at(0).toString());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ImportPairsTest,
                         ::testing::Values(PairCase{"otherPixelsInOneFolder", true, PairCase::OneFolder},
                                           PairCase{"otherPixelsGivenInOrder", true, PairCase::GivenInOrder},
                                           PairCase{"otherPixelsInTwoImports", true, PairCase::TwoImports},
                                           PairCase{"twinsInOneFolder", false, PairCase::OneFolder},
                                           PairCase{"twinsInTwoImports", false, PairCase::TwoImports}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
