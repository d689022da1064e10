/*
 * Sends the same Ctrl+L press to the settings page before, during and after a row's capture, with
 * a real QShortcut bound to that combination. The running count of activations and the fixture's
 * call log together show whether the shortcut or the page got the key. The steps build on each
 * other, because the count is never reset.
 */
#include "settings_page_test_support.h"
#include "support/future_wait.h"

#include <QKeySequence>
#include <QShortcut>

using namespace settings_test;

namespace {

using SettingsPageCapture = PageFixture;

// Two calls with the same id differ only in the capturing flag, so pushing one result after the
// other starts or ends a capture for the same row.
SettingsShortcutPreviewRowData changeableRow(const QString& id, bool capturing)
{
    SettingsShortcutPreviewRowData row;
    row.groupTitle = text("settings.shortcuts.group.common");
    row.id = id;
    row.title = QStringLiteral("Title ") + id;
    row.keycapTexts = {QStringLiteral("Ctrl"), QStringLiteral("L")};
    row.changeable = true;
    row.capturing = capturing;
    return row;
}

} // namespace

// The main window's shortcuts would take a captured key before the page sees it: while a row
// captures, the page keeps its keys; once the capture ends, the shortcut works again.
TEST_F(SettingsPageCapture, CapturedKeysDoNotTriggerTheWindowsShortcuts)
{
    int triggered = 0;
    QShortcut shortcut(QKeySequence(Qt::CTRL | Qt::Key_L), page);
    shortcut.setContext(Qt::WindowShortcut);
    QObject::connect(&shortcut, &QShortcut::activated, [&] { ++triggered; });
    page->activateWindow();
    QApplication::setActiveWindow(page);
    // A window shortcut only fires in the active window; without this wait the first press could
    // be lost for a reason unrelated to capture.
    ASSERT_TRUE(QTest::qWaitForWindowActive(page, velmora::test::kShortestStateDeadlineMs)) << "the window never became active";

    page->selectSection(1);
    page->updateShortcutRows({changeableRow(QStringLiteral("a"), false)});
    flushDeletes();
    QTest::keyClick(page, Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(triggered, 1) << "no capture: the shortcut fires";
    EXPECT_TRUE(log.calls.empty());

    QWidget* row = rowOfTitle(*page, QStringLiteral("Title a"));
    ASSERT_NE(row, nullptr);
    const auto buttons = controlsOf<ShortcutActionButton>(*row);
    ASSERT_EQ(buttons.size(), 1);
    QTest::mouseClick(buttons.first(), Qt::LeftButton);
    page->updateShortcutRows({changeableRow(QStringLiteral("a"), true)});
    flushDeletes();
    // Drops what the click itself reported, so the two entries checked below come from the key
    // press alone.
    log.clear();
    QTest::keyClick(page, Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(triggered, 1) << "the capture takes the key";
    // The Ctrl press comes first, then the combination.
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0].second.value(1).toInt(), int(Qt::Key_Control));
    EXPECT_EQ(log.calls[1].first, "shortcutKey");
    EXPECT_EQ(log.calls[1].second, (QVariantList{QStringLiteral("a"), int(Qt::Key_L), int(Qt::ControlModifier)}));

    page->updateShortcutRows({changeableRow(QStringLiteral("a"), false)});
    flushDeletes();
    QTest::keyClick(page, Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(triggered, 2) << "capture over: the shortcut fires again";
}
