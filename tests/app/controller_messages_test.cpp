/*
 * Checks how a message key or runtime text becomes the wording of a dialog, and how the user's
 * reaction to a confirmation becomes a bool. The wording is a plain table of inputs and outputs.
 * The confirmation opens a modal dialog for each way of leaving it, with a handler set up
 * beforehand that acts on the dialog while the asking call is still waiting.
 */
#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "services/language_service.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QPushButton>
#include <QTest>

#include "support/modal_driver.h"

using app::standalone::controllers::confirmStandaloneAction;
using app::standalone::controllers::dialogTextForKeyOrRuntimeMessage;

namespace {

// Takes the expected wording from the language service, so the table does not depend on the active
// language.
QString text(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

} // namespace

// A known key is found despite surrounding spaces, but its case matters. Technical text becomes
// the generic message, and anything else comes back unchanged, including its padding. A colon
// alone does not make a text technical: "Error: disk full" is replaced, "404: not found" is kept.
TEST(ControllerMessages, FilterKeepsUserTextsAndHidesTechnicalOnes)
{
    const QString generic = text("dialog.message.operationFailedTryAgain");
    // An unknown key comes back as itself, so this makes sure the generic rows compare against a
    // real translation.
    ASSERT_NE(generic, QStringLiteral("dialog.message.operationFailedTryAgain"));
    const struct {
        const char* in;
        QString out;
    } cases[] = {
        {"", QString()},
        {"   ", QStringLiteral("   ")},
        {"  dialog.message.clearData  ", text("dialog.message.clearData")},
        {"Dialog.message.clearData", QStringLiteral("Dialog.message.clearData")},
        {"dialog.no.such.key", QStringLiteral("dialog.no.such.key")},
        {"Failed to read the cached image", generic},
        {"Volume not ready", generic},
        {"vtkOpenGL failed", generic},
        {"LabelMap missing", generic},
        {"std::bad_alloc", generic},
        {"Unknown error", generic},
        {"an exception happened", generic},
        {"Error: disk full", generic},
        {"data.dicom::reader: bad tag", generic},
        {"404: not found", QStringLiteral("404: not found")},
        {"note:", QStringLiteral("note:")},
        {"Could not open the file.", QStringLiteral("Could not open the file.")},
        {"  padded text  ", QStringLiteral("  padded text  ")},
        // Paths in a user's message are the user's own folders, not technical words.
        {"Screenshot saved: /tmp/ardenvue-tests-uVTkvl/mpr-area.png",
         QStringLiteral("Screenshot saved: /tmp/ardenvue-tests-uVTkvl/mpr-area.png")},
        {"Exported to /media/Volume1/cache/series.zip", QStringLiteral("Exported to /media/Volume1/cache/series.zip")},
        {"Saved to D:\\vtk\\shot.png", QStringLiteral("Saved to D:\\vtk\\shot.png")},
        {"Saved to ~/.cache/shot.png", QStringLiteral("Saved to ~/.cache/shot.png")},
        {"vtkOpenGL failed on /tmp/x", generic},
        {"Volume not ready: /tmp/x", generic},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dialogTextForKeyOrRuntimeMessage(QString::fromUtf8(c.in)), c.out) << c.in;
}

TEST(ControllerMessages, ConfirmationIsFalseUnlessConfirmed)
{
    const struct {
        const char* name;
        // Has to close the dialog it is given, because the confirmation call returns only after
        // that.
        std::function<void(QDialog&)> act;
        bool expected;
    } cases[] = {
        {"confirm", [](QDialog& d) { d.findChild<QPushButton*>(QStringLiteral("standaloneMessageDialogConfirmButton"))->click(); }, true},
        {"cancel", [](QDialog& d) { d.findChild<QPushButton*>(QStringLiteral("standaloneMessageDialogCancelButton"))->click(); }, false},
        {"escape", [](QDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, false},
        {"window close", [](QDialog& d) { d.close(); }, false},
    };
    for (const auto& c : cases) {
        // Set up before the question is asked, since the call below blocks. Capturing the case by
        // reference works because the dialog is over before the iteration ends.
        velmora::test::whenModal([&c](QDialog& d) {
            // The question kind with a cancel button and the filtered texts.
            EXPECT_NE(d.findChild<QPushButton*>(QStringLiteral("standaloneMessageDialogCancelButton")), nullptr);
            c.act(d);
        });
        EXPECT_EQ(confirmStandaloneAction(nullptr, QStringLiteral("dialog.message.clearData"), QStringLiteral("Error: x")),
                  c.expected)
            << c.name;
    }
}
