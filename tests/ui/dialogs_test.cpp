/*
 * Checks the SVG icon renderer and the two modal dialogs, the message box and the import choice,
 * from their texts and icons to the answers they return. Layout tests build a dialog directly and
 * look up its parts by object name. Answer tests hand an action to whenModal first and then call
 * the blocking showDialog, whose return value is the result under test. Expected texts come from
 * the language service, so the checks do not depend on the language in use. The last test reads
 * pixels from grabbed images and can save them for viewing.
 */
#include "common/utils/resource_paths.h"
#include "services/language_service.h"
#include "ui/standalone_import_choice_dialog.h"
#include "ui/standalone_message_dialog.h"
#include "ui/svg_icon.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

#include "support/modal_driver.h"

using namespace app::standalone::ui;
using velmora::test::whenModal;

namespace {

// Looks the key up in the same service the expected dialog texts come from, so no wording is
// repeated in the tests.
QString text(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

// Searches the whole tree below parent, not just direct children, and returns null when no child
// of that type has the name.
template <typename T>
T* child(QWidget& parent, const char* name)
{
    return parent.findChild<T*>(QString::fromLatin1(name));
}

// Every pixel that is not fully transparent has the colour (tinted icons keep only their alpha).
bool onlyColour(const QPixmap& pixmap, const QColor& colour)
{
    // ARGB32 is not premultiplied, so a half-transparent red pixel reads as full red instead of a
    // darkened one and can be compared with the tint.
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Faint edge pixels, with alpha below 32, are left out: so little colour survives
            // premultiplying there that rounding could look like a different tint. The tolerance
            // of 2 per channel takes up smaller rounding in the others.
            if (c.alpha() < 32)
                continue;
            ++opaque;
            if (std::abs(c.red() - colour.red()) > 2 || std::abs(c.green() - colour.green()) > 2
                || std::abs(c.blue() - colour.blue()) > 2)
                return false;
        }
    // An image without a single counted pixel fails, so a null or fully transparent pixmap cannot
    // pass as correctly tinted.
    return opaque > 0;
}

} // namespace

TEST(SvgIcon, SizeFollowsTheRatioButNeverShrinksAndTintKeepsOnlyAlpha)
{
    const QString path = common::utils::resolveIconPath(QStringLiteral("icon_info.svg"));
    ASSERT_FALSE(path.isEmpty()) << "the program's icons ship with it";
    // The side in device pixels is logical times ratio, with the ratio raised to at least 1. So 18
    // at 1.5 gives 27, 18 at 0.5 stays 18, and 14 at 1.25 is 17.5, which becomes 18.
    const struct {
        int logical;
        qreal ratio;
        int side;
    } cases[] = {{18, 1.0, 18}, {18, 1.5, 27}, {18, 0.5, 18}, {18, 2.0, 36}, {16, 2.0, 32}, {14, 1.25, 18}};
    for (const auto& c : cases) {
        const QPixmap pixmap = renderSvgIcon(path, c.logical, c.ratio);
        EXPECT_EQ(pixmap.width(), c.side) << c.logical << " at " << c.ratio;
        EXPECT_EQ(pixmap.height(), c.side);
        EXPECT_DOUBLE_EQ(pixmap.devicePixelRatio(), std::max(c.ratio, 1.0));
    }
    // This also guards the helper: if the untinted icon passed as red, the tint check on the next
    // line would prove nothing.
    EXPECT_FALSE(onlyColour(renderSvgIcon(path, 18, 1.0), Qt::red)) << "untinted keeps the SVG's colours";
    EXPECT_TRUE(onlyColour(renderSvgIcon(path, 18, 2.0, QColor(Qt::red)), Qt::red));
    // No path and a path to a missing file both end in a null pixmap, which callers can test for.
    EXPECT_TRUE(renderSvgIcon(QString(), 18, 1.0).isNull());
    EXPECT_TRUE(renderSvgIcon(QStringLiteral("/nonexistent/icon.svg"), 18, 1.0).isNull());
}

TEST(StandaloneMessageDialog, BlankTextsGetTheirFallbacksAndTextsAreTrimmed)
{
    StandaloneMessageDialogOptions options;
    options.title = QStringLiteral("   ");
    options.message = QStringLiteral("  Saved.\n");
    options.showCancelButton = true;
    StandaloneMessageDialog dialog(options, nullptr);
    EXPECT_EQ(dialog.windowTitle(), text("dialog.common.notice"));
    EXPECT_EQ(child<QLabel>(dialog, "standaloneMessageDialogTitle")->text(), text("dialog.common.notice"));
    auto* message = child<QLabel>(dialog, "standaloneMessageDialogMessage");
    EXPECT_EQ(message->text(), QStringLiteral("Saved."));
    EXPECT_EQ(message->textInteractionFlags(), Qt::TextSelectableByMouse);
    auto* cancel = child<QPushButton>(dialog, "standaloneMessageDialogCancelButton");
    auto* confirm = child<QPushButton>(dialog, "standaloneMessageDialogConfirmButton");
    ASSERT_NE(cancel, nullptr);
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(cancel->text(), text("dialog.common.cancel"));
    EXPECT_EQ(confirm->text(), text("dialog.common.ok"));
    EXPECT_TRUE(confirm->isDefault());
    // The buttons get their final positions when the layout runs, so the dialog is shown and
    // pending events are handled before x and width are read.
    dialog.show();
    QApplication::processEvents();
    EXPECT_LT(cancel->x(), confirm->x()) << "confirm is the rightmost button";
    EXPECT_LE(dialog.width(), 520);
    EXPECT_GE(dialog.width(), 420);

    // With default options the blank message falls back to the "done" text, and the cancel button
    // is not created at all, so the lookup gives null and not a hidden button.
    StandaloneMessageDialogOptions empty;
    StandaloneMessageDialog plain(empty, nullptr);
    EXPECT_EQ(child<QLabel>(plain, "standaloneMessageDialogMessage")->text(), text("dialog.common.done"));
    EXPECT_EQ(child<QPushButton>(plain, "standaloneMessageDialogCancelButton"), nullptr);
}

TEST(StandaloneMessageDialog, IconFollowsTheKind)
{
    // Types 0 to 4 each have their own icon. 7 and -1 lie outside them and check that an unknown
    // value falls back to the info icon.
    const struct {
        int type;
        const char* icon;
    } cases[] = {{0, "icon_info.svg"},         {1, "icon_circle_check.svg"}, {2, "icon_triangle_alert.svg"},
                 {3, "icon_circle_x.svg"},     {4, "icon_circle_help.svg"},  {7, "icon_info.svg"},
                 {-1, "icon_info.svg"}};
    for (const auto& c : cases) {
        StandaloneMessageDialogOptions options;
        options.type = StandaloneMessageDialogType(c.type);
        StandaloneMessageDialog dialog(options, nullptr);
        EXPECT_EQ(dialog.iconFileName(), QString::fromLatin1(c.icon)) << c.type;
        // The file name alone could point at nothing; a non-null pixmap shows that the icon was
        // found and could be rendered.
        EXPECT_FALSE(dialog.buildIconPixmap().isNull()) << c.type;
    }
}

TEST(StandaloneMessageDialog, ConfirmAcceptsWhileEscapeAndCancelReject)
{
    StandaloneMessageDialogOptions question;
    question.type = StandaloneMessageDialogType::Question;
    question.showCancelButton = true;
    // Each case holds an action to run on the open dialog and the answer showDialog should then
    // give. The enter and escape cases run without a cancel button, to show that the keys do not
    // depend on it.
    const struct {
        const char* name;
        bool showCancel;
        std::function<void(QDialog&)> act;
        bool expected;
    } cases[] = {
        {"confirm", true, [](QDialog& d) { child<QPushButton>(d, "standaloneMessageDialogConfirmButton")->click(); }, true},
        {"enter", false, [](QDialog& d) { QTest::keyClick(&d, Qt::Key_Return); }, true},
        // Return goes to the widget holding the focus; the filled default button answers it.
        {"return where the focus is as the question opens", true,
         [](QDialog& d) {
             // With a cancel button present, the focus must still start on confirm. The key goes
             // to the focused widget because that is where a real key press would arrive.
             QWidget* focus = d.focusWidget();
             EXPECT_EQ(focus, child<QPushButton>(d, "standaloneMessageDialogConfirmButton"));
             QTest::keyClick(focus ? focus : &d, Qt::Key_Return);
         },
         true},
        {"return with cancel holding the focus", true,
         [](QDialog& d) {
             // Focus on cancel does not turn Return into a refusal: the expected answer is still
             // true. Cancelling takes a click, Escape or closing the dialog.
             auto* cancel = child<QPushButton>(d, "standaloneMessageDialogCancelButton");
             cancel->setFocus();
             QTest::keyClick(cancel, Qt::Key_Return);
         },
         true},
        {"cancel", true, [](QDialog& d) { child<QPushButton>(d, "standaloneMessageDialogCancelButton")->click(); }, false},
        {"escape without cancel button", false, [](QDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, false},
        {"closed", true, [](QDialog& d) { d.close(); }, false},
    };
    for (const auto& c : cases) {
        question.showCancelButton = c.showCancel;
        // The action has to be set up before showDialog, since that call returns only after the
        // dialog has been answered.
        whenModal(c.act);
        EXPECT_EQ(StandaloneMessageDialog::showDialog(nullptr, question), c.expected) << c.name;
    }
}

TEST(StandaloneImportChoiceDialog, AnswersFilesFolderOrNothing)
{
    // The expected numbers are the dialog's answers: 1 for files, 2 for a folder and 0 when it is
    // dismissed by the close button or Escape.
    const struct {
        const char* name;
        std::function<void(QDialog&)> act;
        int expected;
    } cases[] = {
        {"enter picks files", [](QDialog& d) { QTest::keyClick(&d, Qt::Key_Return); }, 1},
        {"folder button", [](QDialog& d) {
             // Both choice buttons share one object name, so they are told apart by their order in
             // the result: index 0 is files, index 1 is the folder. Swapping them in the dialog
             // would break these cases.
             const auto buttons = d.findChildren<QPushButton*>(QStringLiteral("standaloneImportChoiceDialogPrimaryButton"));
             ASSERT_EQ(buttons.size(), 2);
             buttons[1]->click();
         }, 2},
        {"files button", [](QDialog& d) {
             d.findChildren<QPushButton*>(QStringLiteral("standaloneImportChoiceDialogPrimaryButton"))[0]->click();
         }, 1},
        {"close button", [](QDialog& d) { child<QPushButton>(d, "standaloneImportChoiceDialogCloseButton")->click(); }, 0},
        {"escape", [](QDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, 0},
    };
    for (const auto& c : cases) {
        whenModal(c.act);
        EXPECT_EQ(StandaloneImportChoiceDialog::showDialog(nullptr), c.expected) << c.name;
    }
}

TEST(StandaloneImportChoiceDialog, LayoutTextsAndTintedIcons)
{
    StandaloneImportChoiceDialog dialog(nullptr);
    EXPECT_EQ(dialog.windowTitle(), text("dialog.importDicom.title"));
    EXPECT_EQ(dialog.width(), 480);
    const auto buttons = dialog.findChildren<QPushButton*>(QStringLiteral("standaloneImportChoiceDialogPrimaryButton"));
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->text(), text("dialog.importDicom.file"));
    EXPECT_EQ(buttons[1]->text(), text("dialog.importDicom.directory"));
    EXPECT_TRUE(buttons[0]->isDefault());
    EXPECT_FALSE(buttons[1]->isDefault());
    EXPECT_EQ(buttons[0]->size(), QSize(204, 36));
    EXPECT_EQ(child<QLabel>(dialog, "standaloneImportChoiceDialogMessage")->text(), text("dialog.importDicom.message"));
    // Each icon is tinted with a dark colour and must contain that colour alone, so an icon that
    // keeps a colour of its own fails here.
    for (const char* icon : {"top_import.svg", "icon_x.svg", "tool_import.svg", "icon_folder_tree.svg"}) {
        const QColor tint(QStringLiteral("#172026"));
        EXPECT_TRUE(onlyColour(dialog.buildIconPixmap(QString::fromLatin1(icon), tint, 16), tint)) << icon;
    }
    EXPECT_TRUE(dialog.buildIconPixmap(QStringLiteral("no_such_icon.svg"), Qt::red, 16).isNull());
}

// What a person sees: the two dialogs and their panels, saved for a look.
TEST(StandaloneDialogsScreenshot, PanelsAreDrawn)
{
    StandaloneMessageDialogOptions options;
    options.type = StandaloneMessageDialogType::Question;
    options.title = QStringLiteral("Delete series?");
    options.message = QStringLiteral("The series and its files are removed from the library.");
    options.showCancelButton = true;
    StandaloneMessageDialog message(options, nullptr);
    message.show();
    QApplication::processEvents();
    // grab() paints the dialog into a pixmap, so other windows on the screen cannot get into the
    // picture.
    const QImage messageImage = message.grab().toImage();
    StandaloneImportChoiceDialog choice(nullptr);
    choice.show();
    QApplication::processEvents();
    const QImage choiceImage = choice.grab().toImage();
    const QString dir = qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
    // Without the environment variable nothing is written, but the pixel checks below still run.
    if (!dir.isEmpty()) {
        messageImage.save(dir + QStringLiteral("/message_dialog.png"));
        choiceImage.save(dir + QStringLiteral("/import_choice_dialog.png"));
    }
    // The panel's colour fills the middle; the confirm colour is somewhere on the right.
    EXPECT_EQ(messageImage.pixelColor(messageImage.width() / 2, 8).name(), QStringLiteral("#1a1f25"));
    // The exact height of the confirm button is not assumed. The loop walks down one column, 40
    // pixels from the right edge, from the middle of the image to its bottom, and stops at the
    // first pixel in the confirm colour.
    bool confirmColour = false;
    for (int y = messageImage.height() / 2; y < messageImage.height() && !confirmColour; ++y)
        confirmColour = messageImage.pixelColor(messageImage.width() - 40, y).name() == QStringLiteral("#5acce6");
    EXPECT_TRUE(confirmColour);
}
