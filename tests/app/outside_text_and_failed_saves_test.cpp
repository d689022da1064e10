// The real controller with a library whose patient name and series description hold U+202E
// (RIGHT-TO-LEFT OVERRIDE): the overlay, the study list and the export dialog show the texts in
// their stored order and the proposed file name has no bidi control. And a settings store that
// refuses writes is told to the user once, as is a library that refuses a measurement's change.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "services/language_service.h"
#include "services/measurement_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "services/standalone_setting_service.h"
#include "ui/stack_viewport_left_top_overlay.h"
#include "ui/standalone_info_panel_view.h"
#include "ui/standalone_right_panel.h"
#include "ui/stack_viewport_right_top_overlay.h"
#include "ui/study_group_item_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScopeGuard>

#include "support/controller_launch.h"
#include "support/app_profile.h"
#include "support/controller_dialogs.h"
#include "support/future_wait.h"
#include "support/reading_order.h"

using app::standalone::controllers::StandaloneAppController;
using velmora::test::AppProfile;
using velmora::test::readsInStoredOrder;
using velmora::test::waitUntil;
using velmora::test::withoutIsolates;

namespace {

const QChar kOverride(0x202E);

// The widgets of the window of one class (the overlay classes carry no meta-object of their own).
template <typename T, typename Root>
QList<T*> widgetsOf(Root& root)
{
    QList<T*> found;
    for (QWidget* widget : root.template findChildren<QWidget*>()) {
        if (auto* typed = dynamic_cast<T*>(widget))
            found.append(typed);
    }
    return found;
}

// The visible label of the widget whose text holds the fragment.
template <typename Root>
QLabel* labelShowing(Root& root, const QString& fragment)
{
    for (QLabel* label : root.template findChildren<QLabel*>()) {
        if (label->isVisibleTo(&root) && withoutIsolates(label->text()).contains(fragment))
            return label;
    }
    return nullptr;
}

class OutsideTextControllerTest : public ::testing::Test {
protected:
    AppProfile profile;
    velmora::test::ControllerDialogs dialogs;
};

TEST_F(OutsideTextControllerTest, OverriddenNamesReadInStoredOrderAndTheExportNameHasNoBidiControl)
{
    ASSERT_TRUE(profile.isValid());
    velmora::test::DicomImageOptions options = velmora::test::ctOptions();
    options.specificCharacterSet = QStringLiteral("ISO_IR 192");
    options.patientName = QString(kOverride) + QStringLiteral("Evil^Name");
    options.seriesDescription = QString(kOverride) + QStringLiteral("gpj.zip");
    options.studyDescription = QString(kOverride) + QStringLiteral("Evil study");
    velmora::test::writeDicomSeries(profile.path(QStringLiteral("in")), options, 2);
    ASSERT_TRUE(velmora::test::waitForFuture(
        services::standalone::StandaloneDicomImportService::instance().importPaths({profile.path(QStringLiteral("in"))}),
        120000));

    StandaloneAppController controller(qApp);
    ASSERT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    ASSERT_EQ(controller.libraryGroups().size(), 1);
    ASSERT_EQ(controller.libraryGroups().first().displaySets.size(), 1);
    const services::models::DisplaySet series = controller.libraryGroups().first().displaySets.first();
    // Stored as the file holds it.
    EXPECT_EQ(series.seriesDescription, options.seriesDescription);
    controller.handleDisplaySetClicked(series);
    auto& window = controller.browserWindow();

    // The overlay of the cell showing the series.
    StackViewportLeftTopOverlay* patient = nullptr;
    StackViewportRightTopOverlay* seriesOverlay = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (auto* overlay : widgetsOf<StackViewportLeftTopOverlay>(window))
                if (labelShowing(*overlay, QStringLiteral("Evil")))
                    patient = overlay;
            for (auto* overlay : widgetsOf<StackViewportRightTopOverlay>(window))
                if (labelShowing(*overlay, QStringLiteral("gpj")))
                    seriesOverlay = overlay;
            return patient != nullptr && seriesOverlay != nullptr;
        },
        60000))
        << "the overlay never showed the series";
    for (QLabel* label : {labelShowing(*patient, QStringLiteral("Evil")), labelShowing(*seriesOverlay, QStringLiteral("gpj"))}) {
        SCOPED_TRACE(label->text().toStdString());
        EXPECT_FALSE(label->text().contains(kOverride));
        EXPECT_TRUE(readsInStoredOrder(label->text(), label->font()));
    }
    EXPECT_EQ(withoutIsolates(labelShowing(*patient, QStringLiteral("Evil"))->text()), QStringLiteral("Evil, Name"));
    QString shots = qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
    if (shots.isEmpty())
        shots = QDir::temp().filePath(QStringLiteral("velmora-screenshots"));
    QDir().mkpath(shots);
    window.grab().save(QDir(shots).filePath(QStringLiteral("bidi_override_names.png")));

    // The information tab names the series.
    auto* info = controller.browserWindow().rightPanel()->infoPanelView();
    QLabel* seriesName = labelShowing(*info, QStringLiteral("gpj"));
    ASSERT_NE(seriesName, nullptr);
    EXPECT_FALSE(seriesName->text().contains(kOverride));
    EXPECT_TRUE(readsInStoredOrder(seriesName->text(), seriesName->font())) << seriesName->text().toStdString();

    // The study list: the card of the study names it.
    StudyGroupItemWidget* card = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (auto* widget : widgetsOf<StudyGroupItemWidget>(window))
                if (labelShowing(*widget, QStringLiteral("Evil")))
                    card = widget;
            return card != nullptr;
        },
        20000));
    QLabel* title = labelShowing(*card, QStringLiteral("Evil"));
    EXPECT_FALSE(title->text().contains(kOverride));
    EXPECT_TRUE(readsInStoredOrder(title->text(), title->font())) << title->text().toStdString();

    // The export dialog proposes the stored order, without a bidi control, and the file written
    // carries that name.
    dialogs.savePath = QString();
    controller.handleExportSeriesClicked();
    ASSERT_EQ(dialogs.proposed.size(), 1);
    const QString proposedName = QFileInfo(dialogs.proposed.first()).fileName();
    EXPECT_EQ(proposedName, QStringLiteral("gpj.zip"));
    EXPECT_FALSE(std::any_of(proposedName.cbegin(), proposedName.cend(), velmora::test::isBidiFormatCharacter));
    QDir().mkpath(profile.path(QStringLiteral("export")));
    dialogs.savePath = profile.path(QStringLiteral("export/")) + proposedName;
    controller.handleExportSeriesClicked();
    ASSERT_TRUE(waitUntil([&] { return !dialogs.messages.isEmpty(); }, 60000));
    EXPECT_TRUE(QFile::exists(dialogs.savePath));
    EXPECT_EQ(QDir(profile.path(QStringLiteral("export"))).entryList(QDir::Files), QStringList{QStringLiteral("gpj.zip")});
    EXPECT_TRUE(withoutIsolates(dialogs.messages.last()).contains(dialogs.savePath)) << dialogs.messages.last().toStdString();
}

TEST_F(OutsideTextControllerTest, SettingsStoreThatRefusesWritesIsToldOnce)
{
    ASSERT_TRUE(profile.isValid());
    StandaloneAppController controller(qApp);
    ASSERT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    dialogs.clear();

    // A folder where the store's file must go: no write can land, whoever runs the test.
    const QString store = profile.settingsFile();
    QFile::remove(store);
    ASSERT_TRUE(QDir().mkpath(store));
    services::SettingService& settings = services::SettingService::instance();
    const bool ruler = settings.rulerVisible();
    settings.setRulerVisible(!ruler);
    settings.setRulerVisible(ruler);
    ASSERT_TRUE(waitUntil([&] { return !dialogs.messages.isEmpty(); }, 20000)) << "the refused write was never told";
    QCoreApplication::processEvents();
    ASSERT_EQ(dialogs.messages.size(), 1) << dialogs.messages.join('\n').toStdString();
    const QString expected = services::LanguageService::instance().text(QStringLiteral("top.settings"))
                             + QStringLiteral(" | ")
                             + services::LanguageService::instance().formatText(
                                 QStringLiteral("dialog.message.settingsSaveFailed"), {store});
    EXPECT_EQ(dialogs.messages.first(), expected);
    // The value holds for the run.
    EXPECT_EQ(settings.rulerVisible(), ruler);

    // Writable again: the next write lands and a later failure is told again.
    ASSERT_TRUE(QDir(store).removeRecursively());
    settings.setRulerVisible(!ruler);
    EXPECT_EQ(QSettings().value(QStringLiteral("standalone/general/rulerVisible")).toBool(), !ruler);
    settings.setRulerVisible(ruler);
    QCoreApplication::processEvents();
    EXPECT_EQ(dialogs.messages.size(), 1);
}

// A library that takes no write (its connections made read-only): the measurement change it
// refuses is told once, in the program's words, however many follow.
TEST_F(OutsideTextControllerTest, MeasurementChangeTheLibraryCannotStoreIsToldOnce)
{
    ASSERT_TRUE(profile.isValid());
    StandaloneAppController controller(qApp);
    ASSERT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    dialogs.clear();
    auto& database = services::standalone::StandaloneDicomDatabase::instance();
    database.setConnectionStatementsForTests({QStringLiteral("PRAGMA query_only = 1")});
    const auto restore = qScopeGuard([&database] { database.setConnectionStatementsForTests({}); });
    services::MeasurementService::instance().deleteMeasurement(QStringLiteral("refused-1"));
    services::MeasurementService::instance().deleteMeasurement(QStringLiteral("refused-2"));
    ASSERT_TRUE(waitUntil([&] { return !dialogs.messages.isEmpty(); }, 20000)) << "the refused change was never told";
    QCoreApplication::processEvents();
    const auto& language = services::LanguageService::instance();
    EXPECT_EQ(dialogs.messages, QStringList{language.text(QStringLiteral("dialog.message.libraryFile")) + QStringLiteral(" | ")
                                            + language.text(QStringLiteral("dialog.message.libraryChangeNotStored"))});
}

} // namespace
