// The report after an import that left 40 files out, in the real dialog on a real display: every
// file has its row with its reason in the user's language, every row can be scrolled into view,
// counts take the language's singular or plural, and entries that are no file are counted.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "data/dicom/non_image_kind.h"
#include "services/language_service.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>

#include <sys/stat.h>
#include <unistd.h>

#include "../gl/gl_test_support.h"
#include "support/controller_launch.h"
#include "support/future_wait.h"
#include "support/library_fixture.h"
#include "support/modal_driver.h"

using app::standalone::controllers::StandaloneAppController;
using velmora::test::waitUntil;

namespace {

class ImportReportDialogTest : public velmora::test::ThreeSeriesLibraryTest {
protected:
    // The language service is one object for the whole process, so a language left at French would
    // reach later tests. GoogleTest runs TearDown even when a fatal assertion ends the test body
    // early.
    void TearDown() override
    {
        services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en"));
        velmora::test::ThreeSeriesLibraryTest::TearDown();
    }
};

// Copies of what the dialog displayed, taken while it is open, so the assertions need no widget
// after it has closed.
struct ShownReport {
    bool shown = false;
    QString message;
    QStringList rows;
    QStringList unreachable; // rows that scrolling could not bring into the list's view
};

} // namespace

TEST_F(ImportReportDialogTest, EveryFileLeftOutHasItsRowAndReasonInTheUsersLanguage)
{
    // 39 files that are no DICOM, a broken disc index, one image that imports, and two entries
    // that are no file (a pipe and a link to nothing), which are counted and never opened.
    const QString folder = profile.path(QStringLiteral("left-out"));
    velmora::test::DicomImageOptions options = velmora::test::ctOptions();
    options.seriesDescription = QStringLiteral("Kept");
    velmora::test::writeDicomSeries(folder, options, 1);
    QStringList leftOut;
    for (int i = 0; i < 39; ++i) {
        // Two digits padded with zero: note_00.txt to note_38.txt.
        const QString path = folder + QStringLiteral("/notes/note_%1.txt").arg(i, 2, 10, QLatin1Char('0'));
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not DICOM\n");
        leftOut.append(path);
    }
    const QString index = folder + QStringLiteral("/DICOMDIR");
    {
        QFile file(index);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The filler has no DICM mark at offset 128, so nothing in the content tells this file
        // from the notes; its name does. The report still has to give it the index reason.
        file.write(QByteArray(300, '\x42'));
    }
    leftOut.append(index);
    // Opening a pipe for reading blocks until a writer appears, and none ever does here, so an
    // import that opened it would hang until the wait below runs out.
    ASSERT_EQ(mkfifo(QFile::encodeName(folder + QStringLiteral("/pipe")).constData(), 0600), 0);
    ASSERT_EQ(symlink("/nonexistent/target", QFile::encodeName(folder + QStringLiteral("/dangling")).constData()), 0);

    StandaloneAppController controller(qApp);
    ASSERT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    controller.browserWindow().show();
    // The real dialog, not the recording seam.
    app::standalone::controllers::setStandaloneDialogSeam({});

    auto& language = services::LanguageService::instance();
    // The second pass imports the same folder again. The image is in the library by then, yet the
    // report must still count it as 1 imported of 41.
    for (const char* code : {"en", "fr"}) {
        SCOPED_TRACE(code);
        language.applyConfiguredLanguage(QString::fromLatin1(code));
        ShownReport report;
        // Set up before the import starts, because a modal dialog runs its own event loop and has
        // to be read and closed from inside it. The callback writes to the report by reference, so
        // the wait below must see it done before this pass ends.
        velmora::test::whenModal([&report, code](QDialog& dialog) {
            auto* list = dialog.findChild<QListWidget*>(QStringLiteral("standaloneMessageDialogDetails"));
            auto* message = dialog.findChild<QLabel*>(QStringLiteral("standaloneMessageDialogMessage"));
            if (list && message) {
                report.message = message->text();
                for (int i = 0; i < list->count(); ++i) {
                    QListWidgetItem* item = list->item(i);
                    report.rows.append(item->text());
                    list->scrollToItem(item);
                    // Lets the scroll take effect before the row's position is read.
                    QApplication::processEvents();
                    // Both rectangles are in viewport coordinates. Testing the top left corner
                    // alone lets a row count as reached even if its text is wider or taller than
                    // the view.
                    if (!list->viewport()->rect().contains(list->visualItemRect(item).topLeft()))
                        report.unreachable.append(item->text());
                }
                // Back to the first row, so the screenshot starts at the top of the list.
                list->scrollToItem(list->item(0));
                QApplication::processEvents();
                velmora::test::gl::saveScreenshot(dialog.grab().toImage(),
                                                  QStringLiteral("import_report_40_left_out_") + QString::fromLatin1(code));
            }
            // Set even when the list or the message label was not found: the wait then ends at
            // once and the row count fails, instead of two minutes passing first.
            report.shown = true;
            // The dialog has to be closed on either path, or its event loop would keep running.
            if (auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("standaloneMessageDialogConfirmButton")))
                ok->click();
            else
                dialog.reject();
        });
        controller.importSelectedPaths({folder});
        // Both conditions are needed: the report has been read, and no library task is left to run
        // into the next language's import.
        ASSERT_TRUE(waitUntil([&] { return report.shown && controller.pendingLibraryTaskCount() == 0; }, 120000))
            << "the report never came";

        // 39 notes and the index make 40 rows. The imported image, the pipe and the dangling link
        // get none.
        ASSERT_EQ(report.rows.size(), 40) << report.message.toStdString();
        EXPECT_TRUE(report.unreachable.isEmpty()) << report.unreachable.join(u'\n').toStdString();
        const QString notDicom = language.text(QStringLiteral("dialog.message.importRowReason.refused.notDicomFile"));
        const QString directory = language.text(data::dicom::nonImageKindTextKey(data::dicom::NonImageKind::Directory));
        for (const QString& path : leftOut) {
            const QString reason = path == index ? directory : notDicom;
            EXPECT_TRUE(report.rows.contains(path + QStringLiteral(" — ") + reason)) << path.toStdString();
        }
        // 39 is a plural everywhere; 1 and 2 take each language's own form.
        EXPECT_TRUE(report.message.contains(
            language.countText(QStringLiteral("dialog.message.importReport"), 1).arg(41).arg(40)))
            << report.message.toStdString();
        // The 40 files left out are split by reason: 39 here and the one index below.
        EXPECT_TRUE(report.message.contains(
            language.countText(QStringLiteral("dialog.message.importReason.refused"), 39).arg(notDicom)));
        const QString oneIndex = language.countText(QStringLiteral("dialog.message.importReason.noImage"), 1).arg(directory);
        EXPECT_TRUE(report.message.contains(oneIndex)) << report.message.toStdString();
        EXPECT_NE(oneIndex, language.countText(QStringLiteral("dialog.message.importReason.noImage"), 2).arg(directory));
        // The pipe and the link are counted on a line of their own, outside the 41 files.
        EXPECT_TRUE(report.message.contains(QStringLiteral("• ")
                                            + language.countText(QStringLiteral("dialog.message.importPassedOver"), 2)))
            << report.message.toStdString();
    }
    // The singular forms the report takes, as each language writes them.
    language.applyConfiguredLanguage(QStringLiteral("en"));
    // The checks above build their expected text with the same countText calls, so a wrong wording
    // would match itself. These literals pin the wording.
    EXPECT_EQ(language.countText(QStringLiteral("dialog.message.importReason.noImage"), 1).arg(u"DICOMDIR index"_qs),
              u"1 file without an image to show: DICOMDIR index"_qs);
    language.applyConfiguredLanguage(QStringLiteral("fr"));
    // The folder holds two such entries, so the report never shows this singular; it is asked for
    // directly.
    EXPECT_EQ(language.countText(QStringLiteral("dialog.message.importPassedOver"), 1),
              u"1 entrée ignorée : tube, périphérique ou lien cassé"_qs);
    // The count picks the form and fills its own place, then the two arg calls fill 41 and 40. One
    // imported file takes the singular verb while the 40 others keep the plural.
    EXPECT_EQ(language.countText(QStringLiteral("dialog.message.importReport"), 1).arg(41).arg(40),
              u"1 fichier sur 41 a été importé ; 40 ne l'ont pas été :"_qs);
}
