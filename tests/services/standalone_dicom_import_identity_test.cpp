// Whose images a series of the library holds: files of other patients or studies that carry a
// Series (or Study) Instance UID already in use are kept apart, never merged; another patient's
// file under a SOP Instance UID in use replaces no image; two files of one
// import under one SOP Instance UID with other content keep the first and name both; and a refused
// file says what is wrong with it. Series are written by pydicom at test time
// (tests/support/identity_series.py); the rows are read with the sqlite3 tool and the stored files
// with pydicom.

#include "library_fixture.h"
#include "support/damaged_jpeg.h"
#include "support/file_identities.h"
#include "support/peer_read_files.h"
#include "support/python_fixture.h"

#include "data/dicom/image_id.h"
#include "services/standalone/standalone_dicom_import_identity.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include <map>
#include <set>
#include <tuple>

using namespace velmora::test;
using services::standalone::StandaloneDicomImportFailureKind;
using services::standalone::StandaloneDicomImportResult;
using services::standalone::StandaloneDicomRefusal;

namespace {

// One instance row of the library, with its series and study rows (sqlite3 tool).
struct LibraryRow {
    QString sop;
    QString seriesKey;
    QString studyKey;
    QString patientId;
    QString patientName;
    QString filePath;
};

QList<LibraryRow> libraryRows(const QString& database)
{
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"),
                 {QStringLiteral("-readonly"), QStringLiteral("-separator"), QStringLiteral("\t"), database,
                  QStringLiteral("SELECT i.sop_instance_uid, i.series_instance_uid, s.study_instance_uid, "
                                 "ifnull(t.patient_id, ''), ifnull(t.patient_name, ''), i.file_path "
                                 "FROM standalone_instances i JOIN standalone_series s ON s.series_instance_uid = "
                                 "i.series_instance_uid JOIN standalone_studies t ON t.study_instance_uid = "
                                 "s.study_instance_uid ORDER BY i.sop_instance_uid")});
    QList<LibraryRow> rows;
    if (!sqlite.waitForFinished(60000) || sqlite.exitCode() != 0) {
        ADD_FAILURE() << "sqlite3: " << sqlite.readAllStandardError().toStdString();
        return rows;
    }
    for (const QString& line : QString::fromUtf8(sqlite.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList c = line.split(u'\t');
        rows.append(LibraryRow{c.value(0), c.value(1), c.value(2), c.value(3), c.value(4), c.value(5)});
    }
    return rows;
}

int countRows(const QString& database, const QString& table)
{
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"), {QStringLiteral("-readonly"), database,
                                            QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)});
    if (!sqlite.waitForFinished(60000) || sqlite.exitCode() != 0)
        return -1;
    return QString::fromUtf8(sqlite.readAllStandardOutput()).trimmed().toInt();
}

// The files a case of the script wrote: name -> its line.
QHash<QString, QJsonObject> writeCase(const QString& folder, const QString& name, QString* error,
                                      const QStringList& more = {})
{
    QHash<QString, QJsonObject> files;
    const std::optional<QByteArray> output =
        runPythonFixture(QStringLiteral("identity_series.py"), folder, error, QStringList{name} + more);
    if (!output)
        return files;
    for (const QByteArray& line : output->split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        files.insert(object.value(QStringLiteral("name")).toString(), object);
    }
    return files;
}

} // namespace

class LibraryIdentityTest : public LibraryFixture {
protected:
    QString database() const { return root.filePath(QStringLiteral("library.sqlite")); }

    // Every series of the library holds the images of one patient, one study and one Series UID
    // (as its files say), and no two of those share a series; a study holds one patient's series.
    // The display sets handed to the viewer hold the same images. Returns the rows.
    QList<LibraryRow> expectEachSeriesOneOwner(const StandaloneDicomImportResult& result)
    {
        const QList<LibraryRow> rows = libraryRows(database());
        QStringList paths;
        for (const LibraryRow& row : rows)
            paths.append(row.filePath);
        const QHash<QString, FileIdentity> files = fileIdentities(paths);
        std::map<QString, std::set<std::tuple<QString, QString, QString, QString>>> ownersOfSeries;
        std::map<std::tuple<QString, QString, QString, QString>, std::set<QString>> seriesOfOwner;
        std::map<QString, std::set<std::pair<QString, QString>>> patientsOfStudy;
        for (const LibraryRow& row : rows) {
            const FileIdentity& file = files.value(row.filePath);
            ownersOfSeries[row.seriesKey].insert(file.key());
            seriesOfOwner[file.key()].insert(row.seriesKey);
            patientsOfStudy[row.studyKey].insert({file.patientId, file.patientName});
            // The study row names the file's own patient; the keys are the file's UIDs or made of them.
            EXPECT_EQ(row.patientId, file.patientId) << row.filePath.toStdString();
            EXPECT_EQ(QString(row.patientName).remove(QRegularExpression(QStringLiteral("[\\^= ]+$"))), file.patientName);
            EXPECT_TRUE(row.seriesKey == file.series || row.seriesKey.startsWith(file.series + u'~'))
                << row.seriesKey.toStdString();
            EXPECT_TRUE(row.studyKey == file.study || row.studyKey.startsWith(file.study + u'~'))
                << row.studyKey.toStdString();
        }
        for (const auto& [series, owners] : ownersOfSeries)
            EXPECT_EQ(owners.size(), 1u) << "series " << series.toStdString() << " holds images of several owners";
        for (const auto& [owner, series] : seriesOfOwner)
            EXPECT_EQ(series.size(), 1u) << "one owner's images in several series";
        for (const auto& [study, patients] : patientsOfStudy)
            EXPECT_EQ(patients.size(), 1u) << "study " << study.toStdString() << " holds several patients";

        // What the viewer is given: each display set's images are one owner's, its pixels too.
        for (const auto& group : result.studyDisplaySetGroups) {
            for (const auto& displaySet : group.displaySets) {
                std::set<std::tuple<QString, QString, QString, QString>> owners;
                std::set<int> pixelOwners;
                for (const QString& id : displaySet.imageIds) {
                    const FileIdentity& file = files.value(data::dicom::wadouri::parseImageId(id).filePath);
                    owners.insert(file.key());
                    pixelOwners.insert(file.owner);
                    EXPECT_EQ(group.patientId, file.patientId);
                }
                EXPECT_EQ(owners.size(), 1u) << displaySet.seriesInstanceUid.toStdString();
                EXPECT_EQ(pixelOwners.size(), 1u) << displaySet.seriesInstanceUid.toStdString();
            }
        }
        return rows;
    }

    // Each file has a stored copy of its very bytes among the rows, and the viewer is given it.
    static void expectStoredAndShown(const QStringList& files, const StandaloneDicomImportResult& result,
                                     const QList<LibraryRow>& rows)
    {
        QSet<QString> shown;
        for (const auto& group : result.studyDisplaySetGroups)
            for (const auto& displaySet : group.displaySets)
                for (const QString& id : displaySet.imageIds)
                    shown.insert(data::dicom::wadouri::parseImageId(id).filePath);
        QHash<QByteArray, QString> storedByBytes;
        for (const LibraryRow& row : rows)
            storedByBytes.insert(bytesOf(row.filePath), row.filePath);
        for (const QString& file : files) {
            const QString stored = storedByBytes.value(bytesOf(file));
            EXPECT_FALSE(stored.isEmpty()) << file.toStdString() << " is not in the library";
            EXPECT_TRUE(shown.contains(stored)) << file.toStdString() << " is not shown";
        }
    }
};

// Each kind of shared UID: two patients under one Series UID (at the same places, and continuing
// the stack), two studies of one patient under one Series UID, two patients under one Study UID,
// and patients without an ID (told apart by name; one name written two ways is one patient). Each
// ends as one series per patient and study; importing the files again changes nothing; a later
// image of the second patient joins that patient's series.
TEST_F(LibraryIdentityTest, ASeriesHoldsOnePatientsAndOneStudysImagesWhateverUidsTheyShare)
{
    struct Case {
        const char* name;
        int files;
        int series;
        int studies;
        const char* later; // a file whose patient, study and series two new images take
    };
    const Case cases[] = {
        {"shared", 40, 2, 2, "b_03.dcm"}, {"continuing", 40, 2, 2, "b_03.dcm"}, {"studies", 10, 2, 2, "b_01.dcm"},
        {"studyuid", 6, 2, 2, "b_01.dcm"}, {"emptyid", 4, 2, 2, "b_00.dcm"},
    };
    int seriesSoFar = 0;
    int studiesSoFar = 0;
    int filesSoFar = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = source(QString::fromLatin1(c.name));
        QString error;
        const QHash<QString, QJsonObject> written = writeCase(folder, QString::fromLatin1(c.name), &error);
        ASSERT_EQ(written.size(), c.files) << error.toStdString();

        const StandaloneDicomImportResult result = importNow({folder});
        EXPECT_EQ(result.scannedFileCount, c.files);
        EXPECT_EQ(result.importedFileCount, c.files);
        EXPECT_TRUE(result.failures.isEmpty());
        seriesSoFar += c.series;
        studiesSoFar += c.studies;
        filesSoFar += c.files;
        EXPECT_EQ(countRows(database(), QStringLiteral("standalone_series")), seriesSoFar);
        EXPECT_EQ(countRows(database(), QStringLiteral("standalone_studies")), studiesSoFar);
        const QList<LibraryRow> rows = expectEachSeriesOneOwner(result);
        EXPECT_EQ(rows.size(), filesSoFar);
        EXPECT_EQ(result.changedSeriesInstanceUids.size(), c.series);

        const StandaloneDicomImportResult again = importNow({folder});
        EXPECT_EQ(again.unchangedFileCount, c.files);
        EXPECT_TRUE(again.changedSeriesInstanceUids.isEmpty());
        EXPECT_EQ(libraryRows(database()).size(), rows.size());
        for (const LibraryRow& row : libraryRows(database())) {
            const auto before = std::find_if(rows.cbegin(), rows.cend(), [&row](const LibraryRow& r) { return r.sop == row.sop; });
            ASSERT_NE(before, rows.cend());
            EXPECT_EQ(before->seriesKey, row.seriesKey);
            EXPECT_EQ(before->studyKey, row.studyKey);
        }

        const QString laterFolder = source(QString::fromLatin1(c.name) + QStringLiteral("-later"));
        const QHash<QString, QJsonObject> later = writeCase(laterFolder, QStringLiteral("more"), &error,
                                                            {folder + u'/' + QString::fromLatin1(c.later)});
        ASSERT_EQ(later.size(), 2) << error.toStdString();
        const StandaloneDicomImportResult grown = importNow({laterFolder});
        EXPECT_EQ(grown.importedFileCount, 2);
        filesSoFar += 2;
        EXPECT_EQ(countRows(database(), QStringLiteral("standalone_series")), seriesSoFar);
        const QList<LibraryRow> grownRows = expectEachSeriesOneOwner(grown);
        EXPECT_EQ(grownRows.size(), filesSoFar);
        QString seriesOfLater;
        QString seriesOfNew;
        const QString laterSop = written.value(QString::fromLatin1(c.later)).value(QStringLiteral("sop")).toString();
        for (const LibraryRow& row : grownRows) {
            if (row.sop == laterSop)
                seriesOfLater = row.seriesKey;
            if (row.sop == later.value(QStringLiteral("more_00.dcm")).value(QStringLiteral("sop")).toString())
                seriesOfNew = row.seriesKey;
        }
        EXPECT_FALSE(seriesOfLater.isEmpty());
        EXPECT_EQ(seriesOfNew, seriesOfLater);
        EXPECT_EQ(grown.changedSeriesInstanceUids, QSet<QString>{seriesOfLater});
    }
}

// The library keeps the first of two files of one import with one SOP Instance UID and other
// pixels, and the report names both; a byte copy of the kept file is no conflict. The counts add
// up to the files scanned. A later import of the other file replaces the stored one and says so.
TEST_F(LibraryIdentityTest, TwoFilesOfOneImportWithOneSopUidKeepTheFirstAndNameBoth)
{
    const QString folder = source(QStringLiteral("duplicate"));
    QString error;
    const QHash<QString, QJsonObject> written = writeCase(folder, QStringLiteral("duplicate"), &error);
    ASSERT_EQ(written.size(), 5) << error.toStdString();
    const QString kept = folder + QStringLiteral("/a_kept.dcm");
    const QString other = folder + QStringLiteral("/b_other.dcm");
    const QString sop = written.value(QStringLiteral("a_kept.dcm")).value(QStringLiteral("sop")).toString();

    // In this order (a folder is walked in the order its entries come).
    const StandaloneDicomImportResult result =
        importNow({kept, other, folder + QStringLiteral("/c_copy.dcm"), folder + QStringLiteral("/d_00.dcm"),
                   folder + QStringLiteral("/d_01.dcm")});
    EXPECT_EQ(result.scannedFileCount, 5);
    EXPECT_EQ(result.importedFileCount, 4);
    EXPECT_EQ(result.failedFileCount, 1);
    EXPECT_EQ(result.importedFileCount + result.failedFileCount, result.scannedFileCount);
    EXPECT_EQ(result.replacedFileCount, 0);
    ASSERT_EQ(result.failures.size(), 1);
    EXPECT_EQ(result.failures.first().path.toStdString(), other.toStdString());
    EXPECT_EQ(result.failures.first().kind, StandaloneDicomImportFailureKind::DuplicateSop);
    EXPECT_EQ(result.failures.first().keptPath.toStdString(), kept.toStdString());
    EXPECT_TRUE(result.failures.first().reason.contains(sop));

    const QList<LibraryRow> rows = libraryRows(database());
    EXPECT_EQ(rows.size(), 3);
    const auto stored = std::find_if(rows.cbegin(), rows.cend(), [&sop](const LibraryRow& row) { return row.sop == sop; });
    ASSERT_NE(stored, rows.cend());
    EXPECT_EQ(bytesOf(stored->filePath), bytesOf(kept));
    EXPECT_EQ(fileIdentities({stored->filePath}).value(stored->filePath).owner, 1);

    const StandaloneDicomImportResult later = importNow({other});
    EXPECT_EQ(later.importedFileCount, 1);
    EXPECT_EQ(later.replacedFileCount, 1);
    EXPECT_EQ(bytesOf(stored->filePath), bytesOf(other));
}

// Files of two patients under one SOP Instance UID: B's under A's Study, Series and SOP Instance
// UIDs, and one of B's with another of A's SOP Instance UIDs in a study of B's own. Whatever the order they come in (A's before B's in
// another import, all in one, B's first), every file's image stays in the library byte for byte,
// in a series of its own patient's, and is handed to the viewer there; importing them all again
// changes nothing, and once A's series is deleted, importing B's again keeps each of B's images once.
TEST_F(LibraryIdentityTest, ImagesOfTwoPatientsUnderOneSopUidAreBothKept)
{
    const QString folder = source(QStringLiteral("sopclash"));
    QString error;
    const QHash<QString, QJsonObject> written = writeCase(folder, QStringLiteral("sopclash"), &error);
    ASSERT_EQ(written.size(), 9) << error.toStdString();
    QStringList ofA;
    QStringList ofB;
    for (auto it = written.cbegin(); it != written.cend(); ++it)
        (it.key().startsWith(u'a') ? ofA : ofB).append(folder + u'/' + it.key());
    ofA.sort();
    ofB.sort();

    struct Order {
        const char* what;
        QList<QStringList> imports;
    };
    const Order orders[] = {
        {"A's, then B's", {ofA, ofB}},
        {"all in one import", {ofA + ofB}},
        {"B's, then A's", {ofB, ofA}},
    };
    for (const Order& order : orders) {
        SCOPED_TRACE(order.what);
        // The clear takes the copies named by keys too: they are of the library's layout.
        const auto cleared = finish(Import::instance().clearAllLocalData());
        ASSERT_TRUE(cleared.success);
        EXPECT_EQ(cleared.leftFileCount, 0);
        StandaloneDicomImportResult result;
        for (const QStringList& files : order.imports) {
            result = importNow(files);
            EXPECT_EQ(result.importedFileCount, files.size());
            EXPECT_TRUE(result.failures.isEmpty());
        }
        const QList<LibraryRow> rows = expectEachSeriesOneOwner(result);
        EXPECT_EQ(rows.size(), 9);
        EXPECT_EQ(countRows(database(), QStringLiteral("standalone_series")), 3);
        EXPECT_EQ(countRows(database(), QStringLiteral("standalone_studies")), 3);

        expectStoredAndShown(ofA + ofB, result, rows);

        const StandaloneDicomImportResult again = importNow(ofA + ofB);
        EXPECT_EQ(again.unchangedFileCount, 9);
        EXPECT_TRUE(again.changedSeriesInstanceUids.isEmpty());
        EXPECT_EQ(libraryRows(database()).size(), 9);

        // A's series deleted and B's files imported again: each of B's images is there once.
        QString seriesOfA;
        for (const LibraryRow& row : rows)
            if (row.patientId == written.value(QStringLiteral("a_00.dcm")).value(QStringLiteral("patientId")).toString())
                seriesOfA = row.seriesKey;
        const auto deleted = finish(Import::instance().deleteSeries(seriesOfA));
        ASSERT_TRUE(deleted.success);
        EXPECT_EQ(deleted.removedFileCount, ofA.size());
        const StandaloneDicomImportResult afterDeletion = importNow(ofB);
        EXPECT_EQ(afterDeletion.importedFileCount, ofB.size());
        const QList<LibraryRow> left = expectEachSeriesOneOwner(afterDeletion);
        EXPECT_EQ(left.size(), ofB.size());
        expectStoredAndShown(ofB, afterDeletion, left);
        // B's images stay in the study and series they were in (whose notes, measurements and
        // segmentations go by those keys): nothing changed.
        EXPECT_EQ(afterDeletion.unchangedFileCount, ofB.size());
        EXPECT_TRUE(afterDeletion.changedSeriesInstanceUids.isEmpty());
        for (const LibraryRow& row : left) {
            const auto before = std::find_if(rows.cbegin(), rows.cend(), [&row](const LibraryRow& r) { return r.sop == row.sop; });
            ASSERT_NE(before, rows.cend()) << row.sop.toStdString();
            EXPECT_EQ(before->seriesKey, row.seriesKey);
            EXPECT_EQ(before->studyKey, row.studyKey);
        }
    }
}

// Refused files among good ones: each failure carries what is known of its fault, and only a file
// nothing more is known of stays "not DICOM or damaged".
TEST_F(LibraryIdentityTest, RefusedFilesCarryTheirOwnReason)
{
    const QString folder = source(QStringLiteral("refused"));
    const std::vector<DicomFile> good = writeDicomSeries(folder + QStringLiteral("/good"), ctOptions(), 3);
    std::map<QString, StandaloneDicomRefusal> expected;

    // A value of odd length that cannot be made even (a pad past a 16-bit length, a deflated data set).
    QString error;
    const QList<PeerReadFile> peers = writePeerReadFiles(root.filePath(QStringLiteral("peers")), &error);
    ASSERT_FALSE(peers.isEmpty()) << error.toStdString();
    for (const PeerReadFile& file : peerReadFilesOf(peers, QStringLiteral("oddrefused"))) {
        const QString path = folder + QStringLiteral("/odd_") + QFileInfo(file.path).fileName();
        ASSERT_TRUE(QFile::copy(file.path, path));
        expected[path] = StandaloneDicomRefusal::OddLength;
    }
    // A file cut off in its pixel data.
    const QString cut = folder + QStringLiteral("/cut.dcm");
    ASSERT_TRUE(writeBytes(cut, bytesOf(good.front().path).left(bytesOf(good.front().path).size() - 100)));
    expected[cut] = StandaloneDicomRefusal::CutShort;
    // A JPEG file whose only frame does not start as a JPEG stream.
    const QString damaged = folder + QStringLiteral("/damaged.dcm");
    ASSERT_TRUE(writeBytes(damaged, jpegFileWithoutStartOfImage(root.filePath(QStringLiteral("jpeg")))));
    expected[damaged] = StandaloneDicomRefusal::DamagedFrames;
    // Number of Frames beyond what the pixel data holds.
    DicomImageOptions frames = ctOptions();
    frames.editDataSet = [](gdcm::DataSet& dataSet) {
        gdcm::DataElement element(gdcm::Tag(0x0028, 0x0008), 2, gdcm::VR::IS);
        element.SetByteValue("4 ", 2);
        dataSet.Replace(element);
    };
    const DicomFile tooFew = writeDicomImage(folder, QStringLiteral("frames.dcm"), frames);
    expected[tooFew.path] = StandaloneDicomRefusal::FrameCount;
    // Nothing but text: nothing more is known.
    const QString text = folder + QStringLiteral("/notes.txt");
    ASSERT_TRUE(writeBytes(text, "not DICOM at all\n"));

    const StandaloneDicomImportResult result = importNow({folder});
    EXPECT_EQ(result.importedFileCount, 3);
    EXPECT_EQ(result.scannedFileCount, 3 + int(expected.size()) + 1);
    EXPECT_EQ(result.failures.size(), qsizetype(expected.size()) + 1);
    for (const auto& failure : result.failures) {
        SCOPED_TRACE(failure.path.toStdString() + ": " + failure.reason.toStdString());
        EXPECT_EQ(failure.kind, StandaloneDicomImportFailureKind::NotDicom);
        const auto known = expected.find(failure.path);
        if (known != expected.end())
            EXPECT_EQ(failure.refusal, known->second);
        else
            EXPECT_TRUE(failure.path == text && (failure.refusal == StandaloneDicomRefusal::Unknown
                                                 || failure.refusal == StandaloneDicomRefusal::NotDicomFile));
    }
}

// The keys each kind of owner gets over a library that holds one study S of patient P with one
// series U and its instance I: the first owner keeps the UIDs, any other gets keys of its own, and
// the same owner gets the same keys again, also in a later import that starts from what was
// stored. Every file here carries the SOP Instance UID I: P's takes I's place whichever series it
// is of, another patient's keeps I's image and gets a key of its own.
TEST(LibraryIdentityKeys, EachOwnerGetsKeysOfItsOwnAndTheSameOnesAgain)
{
    using services::standalone::StandaloneDicomInstanceRecord;
    using services::standalone::detail::LibraryIdentity;
    using services::standalone::detail::PatientIdentity;
    QHash<QString, PatientIdentity> studies{{u"S"_qs, PatientIdentity{u"P"_qs, u"DOE^JANE"_qs}}};
    QHash<QString, QString> series{{u"U"_qs, u"S"_qs}};
    QHash<QString, std::pair<QString, PatientIdentity>> instances{
        {u"I"_qs, {u"U"_qs, PatientIdentity{u"P"_qs, u"DOE^JANE"_qs}}}}; // series key, the file's patient
    const auto identity = [&studies, &series, &instances] {
        return LibraryIdentity(
            [&studies](const QString& key) -> std::optional<PatientIdentity> {
                if (!studies.contains(key))
                    return std::nullopt;
                return studies.value(key);
            },
            [&series](const QString& key) -> std::optional<QString> {
                if (!series.contains(key))
                    return std::nullopt;
                return series.value(key);
            },
            [&instances](const QList<QString>& keys) {
                QHash<QString, QString> held;
                for (const QString& key : keys)
                    if (instances.contains(key))
                        held.insert(key, instances.value(key).first);
                return held;
            },
            [&instances](const QString& key) -> std::optional<PatientIdentity> {
                if (!instances.contains(key))
                    return std::nullopt;
                return instances.value(key).second;
            });
    };
    const auto record = [](const QString& id, const QString& name, const QString& study, const QString& seriesUid) {
        StandaloneDicomInstanceRecord r;
        r.patientId = id;
        r.patientName = name;
        r.studyInstanceUid = study;
        r.seriesInstanceUid = seriesUid;
        r.sopInstanceUid = u"I"_qs;
        return r;
    };
    struct Case {
        const char* what;
        StandaloneDicomInstanceRecord file;
        bool ownStudy;    // keeps its Study UID as the study key
        bool ownSeries;   // keeps its Series UID as the series key
        bool ownInstance; // keeps its SOP Instance UID as the instance key
    };
    const Case cases[] = {
        {"the same patient, study and series", record(u"P"_qs, u"DOE^JANE^^"_qs, u"S"_qs, u"U"_qs), true, true, true},
        {"another patient under S and U", record(u"Q"_qs, u"ROE^RICK"_qs, u"S"_qs, u"U"_qs), false, false, false},
        {"the same name written otherwise", record(u"P"_qs, u"Doe ^jane^^ "_qs, u"S"_qs, u"U"_qs), true, true, true},
        {"the same ID, another name", record(u"P"_qs, u"DOE^JOHN"_qs, u"S"_qs, u"U"_qs), false, false, false},
        {"no ID, the same name", record(QString(), u"DOE^JANE"_qs, u"S"_qs, u"U"_qs), false, false, false},
        {"another study of P under U", record(u"P"_qs, u"DOE^JANE"_qs, u"S2"_qs, u"U"_qs), true, false, true},
        {"another patient under S, a new series", record(u"Q"_qs, u"ROE^RICK"_qs, u"S"_qs, u"V"_qs), false, true,
         false},
        {"a new patient, study and series", record(u"R"_qs, u"NEW^ONE"_qs, u"S3"_qs, u"W"_qs), true, true, false},
    };
    LibraryIdentity first = identity();
    QList<StandaloneDicomInstanceRecord> assigned;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StandaloneDicomInstanceRecord file = c.file;
        ASSERT_TRUE(first.assign(file));
        EXPECT_EQ(file.studyInstanceUid == c.file.studyInstanceUid, c.ownStudy) << file.studyInstanceUid.toStdString();
        EXPECT_EQ(file.seriesInstanceUid == c.file.seriesInstanceUid, c.ownSeries) << file.seriesInstanceUid.toStdString();
        EXPECT_EQ(file.sopInstanceUid == c.file.sopInstanceUid, c.ownInstance) << file.sopInstanceUid.toStdString();
        EXPECT_TRUE(file.studyInstanceUid.startsWith(c.file.studyInstanceUid));
        EXPECT_TRUE(file.seriesInstanceUid.startsWith(c.file.seriesInstanceUid));
        EXPECT_TRUE(file.sopInstanceUid.startsWith(c.file.sopInstanceUid));
        assigned.append(file);
    }
    // One instance key per patient: P's (however the name is written), Q's, P's namesake's
    // without ID, P's ID with another name, and R's.
    QSet<QString> instanceKeys;
    for (const auto& file : assigned)
        instanceKeys.insert(file.sopInstanceUid);
    EXPECT_EQ(instanceKeys.size(), 5);
    // Every owner has keys of its own: no two cases of other owners share a series key.
    QSet<QString> seriesKeys;
    for (const auto& file : assigned)
        seriesKeys.insert(file.seriesInstanceUid);
    EXPECT_EQ(seriesKeys.size(), qsizetype(std::size(cases)) - 1); // the name written otherwise is P's
    // What was given out is stored; a later import of the same files gets the same keys.
    for (const auto& file : assigned) {
        studies.insert(file.studyInstanceUid, PatientIdentity{file.patientId, file.patientName});
        series.insert(file.seriesInstanceUid, file.studyInstanceUid);
        instances.insert(file.sopInstanceUid, {file.seriesInstanceUid, PatientIdentity{file.patientId, file.patientName}});
    }
    // A library where every key is another patient's: the file is refused, its record untouched.
    LibraryIdentity crowded([](const QString&) { return std::optional(PatientIdentity{u"X"_qs, u"OTHER"_qs}); },
                            [](const QString&) { return std::optional(u"elsewhere"_qs); },
                            [](const QList<QString>& keys) {
                                QHash<QString, QString> held;
                                for (const QString& key : keys)
                                    held.insert(key, u"elsewhere"_qs);
                                return held;
                            },
                            [](const QString&) { return std::optional(PatientIdentity{u"X"_qs, u"OTHER"_qs}); });
    StandaloneDicomInstanceRecord refused = cases[0].file;
    EXPECT_FALSE(crowded.assign(refused));
    EXPECT_EQ(refused.studyInstanceUid, cases[0].file.studyInstanceUid);
    EXPECT_EQ(refused.seriesInstanceUid, cases[0].file.seriesInstanceUid);

    // Again in a later import; and once P's study S, series U and instance I are deleted (their
    // UIDs free), every other owner still gets the keys it holds.
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "S, U and I deleted" : "as stored");
        if (deleted) {
            studies.remove(u"S"_qs);
            series.remove(u"U"_qs);
            instances.remove(u"I"_qs);
        }
        LibraryIdentity later = identity();
        for (qsizetype i = std::size(cases); i-- > 0;) {
            SCOPED_TRACE(cases[i].what);
            StandaloneDicomInstanceRecord file = cases[i].file;
            ASSERT_TRUE(later.assign(file));
            EXPECT_EQ(file.studyInstanceUid, assigned.at(i).studyInstanceUid);
            EXPECT_EQ(file.seriesInstanceUid, assigned.at(i).seriesInstanceUid);
            EXPECT_EQ(file.sopInstanceUid, assigned.at(i).sopInstanceUid);
        }
    }
}

// A library of an earlier version holds both patients' images in one series (the rows made here
// with the sqlite3 tool as that version left them). Importing the files again files each patient's
// images under a series of its own.
TEST_F(LibraryIdentityTest, AMergedSeriesOfAnEarlierVersionIsSplitWhenItsFilesAreImportedAgain)
{
    const QString folder = source(QStringLiteral("shared"));
    QString error;
    const QHash<QString, QJsonObject> written = writeCase(folder, QStringLiteral("shared"), &error);
    ASSERT_EQ(written.size(), 40) << error.toStdString();
    ASSERT_EQ(importNow({folder}).importedFileCount, 40);
    const QString uid = written.value(QStringLiteral("a_00.dcm")).value(QStringLiteral("series")).toString();
    QString keyed;
    for (const LibraryRow& row : libraryRows(database()))
        if (row.seriesKey != uid)
            keyed = row.seriesKey;
    ASSERT_FALSE(keyed.isEmpty());
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"),
                 {database(), QStringLiteral("UPDATE standalone_instances SET series_instance_uid = '%1' WHERE "
                                             "series_instance_uid = '%2'; DELETE FROM standalone_series WHERE "
                                             "series_instance_uid = '%2';")
                                  .arg(uid, keyed)});
    ASSERT_TRUE(sqlite.waitForFinished(60000) && sqlite.exitCode() == 0) << sqlite.readAllStandardError().toStdString();
    ASSERT_EQ(countRows(database(), QStringLiteral("standalone_series")), 1);

    const StandaloneDicomImportResult again = importNow({folder});
    EXPECT_EQ(again.importedFileCount, 40);
    EXPECT_EQ(countRows(database(), QStringLiteral("standalone_series")), 2);
    EXPECT_EQ(expectEachSeriesOneOwner(again).size(), 40);
}

// The file check's and the reader's reasons, as they word them, and what the user is told of each.
TEST(ImportRefusalReasons, EachReasonIsToldByItsFault)
{
    using R = StandaloneDicomRefusal;
    const std::pair<const char*, R> cases[] = {
        {"element (0020,4000) inside a sequence item has an odd length of 65535 bytes, at offset 494", R::OddLength},
        {"element (7FE0,0010) at offset 1216 has a length of 512 bytes past the end of its data (412 left)", R::CutShort},
        {"pixel data fragment at offset 900 runs past the end of the file", R::CutShort},
        {"file meta information group length runs past the end of the file", R::CutShort},
        {"deflated data set is cut short", R::CutShort},
        {"compressed frame does not start with a JPEG SOI marker", R::DamagedFrames},
        {"JPEG stream ends before its first scan", R::DamagedFrames},
        {"RLE frame has 3 segments for 1 samples of 16 bits", R::DamagedFrames},
        {"JPEG 2000 code stream without its end marker", R::DamagedFrames},
        {"unsupported transfer syntax 1.2.840.10008.1.2.4.100", R::TransferSyntax},
        {"implicit VR big endian data set", R::TransferSyntax},
        {"unsupported Photometric Interpretation HSV", R::ImageFormat},
        {"Bits Stored 17 above Bits Allocated 16", R::ImageFormat},
        {"pixel data holds 512 bytes, the image needs 2048", R::FrameCount},
        {"Number of Frames 4 exceeds the 1 frames that 512 bytes of native pixel data hold", R::FrameCount},
        {"decoded pixel data would take 4294967296 bytes", R::TooLarge},
        {"not a DICOM file: no file meta information", R::NotDicomFile},
        {"empty file", R::NotDicomFile},
        {"element (0008,0005) at offset 132 is out of order", R::Structure},
        {"sequence (0008,1140) does not start with an item", R::Structure},
        {"GDCM cannot read the file as an image", R::Unknown},
        {"", R::Unknown},
    };
    for (const auto& [reason, refusal] : cases)
        EXPECT_EQ(services::standalone::refusalOfReason(QString::fromLatin1(reason)), refusal) << reason;
}
