// The import's report through the real controller: each refused file's row says what is wrong with
// it in the user's language, the summary counts the files by their fault, and two files of one
// import under one SOP Instance UID with other content are both named, the kept one in the other's
// row.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "services/language_service.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>

#include "support/damaged_jpeg.h"
#include "support/future_wait.h"
#include "support/library_fixture.h"
#include "support/peer_read_files.h"

using app::standalone::controllers::StandaloneAppController;
using velmora::test::waitUntil;

namespace {

class ImportRefusalReportTest : public velmora::test::ThreeSeriesLibraryTest {
protected:
    void TearDown() override
    {
        services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en"));
        velmora::test::ThreeSeriesLibraryTest::TearDown();
    }
};

QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

TEST_F(ImportRefusalReportTest, EachRefusedFileIsNamedWithItsOwnReasonInEachLanguage)
{
    using namespace velmora::test;
    const QString folder = profile.path(QStringLiteral("refused"));
    const std::vector<DicomFile> good = writeDicomSeries(folder + QStringLiteral("/good"), ctOptions(), 2);
    QMap<QString, QString> rowKeys; // file -> the name of its row text
    QString error;
    const QList<PeerReadFile> peers = writePeerReadFiles(profile.path(QStringLiteral("peers")), &error);
    ASSERT_FALSE(peers.isEmpty()) << error.toStdString();
    const QList<PeerReadFile> odd = peerReadFilesOf(peers, QStringLiteral("oddrefused"));
    ASSERT_EQ(odd.size(), 2);
    for (const PeerReadFile& file : odd) {
        const QString path = folder + QStringLiteral("/odd_") + QFileInfo(file.path).fileName();
        ASSERT_TRUE(QFile::copy(file.path, path));
        rowKeys.insert(path, QStringLiteral("refused.oddLength"));
    }
    const QString cut = folder + QStringLiteral("/cut.dcm");
    const QByteArray whole = bytesOf(good.front().path);
    ASSERT_TRUE(writeBytes(cut, whole.left(whole.size() - 100)));
    rowKeys.insert(cut, QStringLiteral("refused.cutShort"));
    const QString damaged = folder + QStringLiteral("/damaged.dcm");
    ASSERT_TRUE(writeBytes(damaged, jpegFileWithoutStartOfImage(profile.path(QStringLiteral("jpeg")))));
    rowKeys.insert(damaged, QStringLiteral("refused.damagedFrames"));
    // Two files of one SOP Instance UID with other pixels: the first by name is kept.
    DicomImageOptions twin = ctOptions();
    twin.sopInstanceUid = generateUid();
    const QString twins = profile.path(QStringLiteral("twins"));
    const DicomFile kept = writeDicomImage(twins, QStringLiteral("twin_a.dcm"), twin);
    twin.studyInstanceUid = kept.studyInstanceUid;
    twin.seriesInstanceUid = kept.seriesInstanceUid;
    twin.frameOfReferenceUid = kept.frameOfReferenceUid;
    twin.patternSeed = 7;
    const DicomFile other = writeDicomImage(twins, QStringLiteral("twin_b.dcm"), twin);
    ASSERT_NE(bytesOf(kept.path), bytesOf(other.path));

    StandaloneAppController controller(qApp);
    controller.launch();
    controller.browserWindow().show();
    auto& language = services::LanguageService::instance();
    for (const char* code : {"en", "de", "ja"}) {
        SCOPED_TRACE(code);
        language.applyConfiguredLanguage(QString::fromLatin1(code));
        dialogs.messages.clear();
        // The twins in this order (a folder is walked in the order its entries come).
        controller.importSelectedPaths({folder, kept.path, other.path});
        ASSERT_TRUE(waitUntil([&] { return controller.pendingLibraryTaskCount() == 0; }, 120000));
        ASSERT_EQ(dialogs.messages.size(), 1);
        const QString report = dialogs.messages.first();
        const QString row = QStringLiteral("dialog.message.importRowReason.");
        for (auto it = rowKeys.cbegin(); it != rowKeys.cend(); ++it) {
            const QString reason = language.text(row + it.value());
            EXPECT_FALSE(reason.startsWith(row)) << it.value().toStdString() << " has no text";
            EXPECT_TRUE(report.contains(it.key() + QStringLiteral(" — ") + reason))
                << it.key().toStdString() << "\n" << report.toStdString();
        }
        EXPECT_TRUE(report.contains(
            other.path + QStringLiteral(" — ") + language.text(row + QStringLiteral("duplicateSop")).arg(kept.path)))
            << report.toStdString();
        // The summary: the files by their fault, none left as "not DICOM or damaged".
        const QString refused = QStringLiteral("dialog.message.importReason.refused");
        EXPECT_TRUE(report.contains(
            language.countText(refused, 2).arg(language.text(row + QStringLiteral("refused.oddLength")))))
            << report.toStdString();
        for (const QString name : {QStringLiteral("refused.cutShort"), QStringLiteral("refused.damagedFrames")})
            EXPECT_TRUE(report.contains(language.countText(refused, 1).arg(language.text(row + name))))
                << name.toStdString() << "\n" << report.toStdString();
        EXPECT_TRUE(report.contains(language.countText(QStringLiteral("dialog.message.importReason.duplicateSop"), 1)));
        EXPECT_FALSE(report.contains(language.text(row + QStringLiteral("notDicom")))) << report.toStdString();
    }
}
