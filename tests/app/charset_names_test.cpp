// The real controller with a library imported from files in every Specific Character Set: the
// study list names each patient and study as pydicom reads the file, its search finds a Cyrillic
// and a Greek name typed in another case, and the overlay of a cell and the information tab show
// an ISO 2022 Japanese name and series description.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/standalone_browser_window.h"
#include "services/language_service.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/plain_text.h"
#include "ui/stack_viewport_left_top_overlay.h"
#include "ui/standalone_info_panel_view.h"
#include "ui/standalone_left_panel.h"
#include "ui/standalone_right_panel.h"
#include "ui/study_series_list_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>

#include "support/app_profile.h"
#include "support/charset_files.h"
#include "support/controller_dialogs.h"
#include "support/controller_launch.h"
#include "support/future_wait.h"
#include "support/reading_order.h"

using app::standalone::controllers::StandaloneAppController;
using velmora::test::CharsetFile;
using velmora::test::waitUntil;
using velmora::test::withoutIsolates;

namespace {

// Tags as eight hex digits without brackets or comma, the form passed to CharsetFile::text.
const QString kPatientName = QStringLiteral("00100010");
const QString kStudyDescription = QStringLiteral("00081030");
const QString kSeriesDescription = QStringLiteral("0008103E");

// Both sides of a comparison pass through this, so the tests check which titles are present, and
// how often, but not their order.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Reads the groups the list holds at the moment, so the result follows the current group mode and
// search text.
QStringList groupTitles(const StandaloneLeftPanel& panel)
{
    QStringList titles;
    for (const StandaloneSeriesGroup& group : panel.seriesListWidget()->groups)
        titles.append(group.title);
    return sorted(titles);
}

// Casts from QWidget instead of asking findChildren for T, which would require T to declare
// Q_OBJECT.
template <typename T, typename Root>
QList<T*> widgetsOf(Root& root)
{
    QList<T*> found;
    for (QWidget* widget : root.template findChildren<QWidget*>())
        if (auto* typed = dynamic_cast<T*>(widget))
            found.append(typed);
    return found;
}

// Visibility is taken relative to the root, so a label hidden inside it does not count, whatever
// the state of the root itself. The label's text goes through withoutIsolates first, so callers
// pass the plain wording.
template <typename Root>
QLabel* labelShowing(Root& root, const QString& text)
{
    for (QLabel* label : root.template findChildren<QLabel*>())
        if (label->isVisibleTo(&root) && withoutIsolates(label->text()) == text)
            return label;
    return nullptr;
}

// Both members outlive the controller, which is a local of the test body; the dialogs are
// destroyed before the profile.
class CharsetNamesControllerTest : public ::testing::Test {
protected:
    velmora::test::AppProfile profile;
    velmora::test::ControllerDialogs dialogs;
};

TEST_F(CharsetNamesControllerTest, ListSearchOverlayAndInformationShowTheDecodedTexts)
{
    ASSERT_TRUE(profile.isValid());
    QString error;
    const QList<CharsetFile> files = velmora::test::writeCharsetFiles(profile.path(QStringLiteral("in")), &error);
    ASSERT_FALSE(files.isEmpty()) << error.toStdString();
    // The files are imported before the controller exists, so the library it reads at launch
    // already holds them.
    ASSERT_TRUE(velmora::test::waitForFuture(
        services::standalone::StandaloneDicomImportService::instance().importPaths({profile.path(QStringLiteral("in"))}),
        120000));

    StandaloneAppController controller(qApp);
    ASSERT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    StandaloneLeftPanel& panel = *controller.browserWindow().leftPanel();

    QStringList studies;
    QStringList patients;
    for (const CharsetFile& file : files) {
        // A file without a study description is expected under the localized fallback title rather
        // than an empty one.
        const QString description = file.text(kStudyDescription);
        studies.append(!description.isEmpty()
                           ? description
                           : services::LanguageService::instance().text(QStringLiteral("left.fallback.unnamedStudy")));
        // The expected name uses the application's own formatter, so this comparison tests the
        // decoding. The layout is pinned by the literals of the search table, such as "Иванов,
        // Иван".
        patients.append(standalone::ui::personNameText(file.text(kPatientName)));
    }
    EXPECT_EQ(groupTitles(panel), sorted(studies));
    // The panel stays in patient mode from here on, which the searches below need because they
    // expect patient names as titles.
    panel.updateGroupMode(StandaloneSeriesGroupMode::Patient);
    EXPECT_EQ(groupTitles(panel), sorted(patients));

    // The search folds case beyond Latin: lower-case Cyrillic, upper-case Greek with its final sigma.
    QLineEdit* search = panel.findChild<QLineEdit*>(QStringLiteral("standaloneSeriesSearchEdit"));
    ASSERT_NE(search, nullptr);
    const struct {
        const char* typed;
        // The complete list of titles left after the search, so a patient who should have been
        // filtered out fails the case as well.
        QStringList shown;
    } searches[] = {
        {"иванов", {QString::fromUtf8("Иванов, Иван")}},
        {"ΔΙΟΝΥΣΙΟΣ", {QString::fromUtf8("Müller, Διονυσιος"), QString::fromUtf8("Διονυσιος")}},
        {"山田", {QString::fromUtf8("Yamada, Tarou = 山田, 太郎 = やまだ, たろう"),
                QString::fromUtf8("ﾔﾏﾀﾞ, ﾀﾛｳ = 山田, 太郎 = やまだ, たろう")}},
    };
    for (const auto& s : searches) {
        search->setText(QString::fromUtf8(s.typed));
        // Polls, so the list may be filtered some time after the text is set.
        EXPECT_TRUE(waitUntil([&] { return groupTitles(panel) == sorted(s.shown); }, 20000))
            << s.typed << " shows " << groupTitles(panel).join(QStringLiteral(" | ")).toStdString();
    }
    search->clear();

    // The cell and the information tab of the Japanese series.
    const CharsetFile* japanese = nullptr;
    for (const CharsetFile& file : files)
        if (file.name == QLatin1String("iso2022_jis"))
            japanese = &file;
    ASSERT_NE(japanese, nullptr);
    // Stays default-constructed when no group has the patient ID or the group has no display sets,
    // since value(0) then yields a default; the UID check below catches both.
    services::models::DisplaySet series;
    for (const auto& group : controller.libraryGroups())
        if (group.patientId == QLatin1String("CS-iso2022_jis"))
            series = group.displaySets.value(0);
    ASSERT_FALSE(series.seriesInstanceUid.isEmpty());
    EXPECT_EQ(series.seriesDescription, japanese->text(kSeriesDescription));
    // Takes the path of a click on the series. Its effects on the cell and the information tab are
    // waited for below, not expected on return.
    controller.handleDisplaySetClicked(series);
    auto& window = controller.browserWindow();
    const QString shownName = standalone::ui::personNameText(japanese->text(kPatientName));
    StackViewportLeftTopOverlay* overlay = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Searched afresh on each poll, so an overlay created or filled in after the click is
            // still found.
            for (auto* candidate : widgetsOf<StackViewportLeftTopOverlay>(window))
                if (labelShowing(*candidate, shownName))
                    overlay = candidate;
            return overlay != nullptr;
        },
        60000))
        << "no cell overlay showed " << shownName.toStdString();
    auto* info = window.rightPanel()->infoPanelView();
    ASSERT_TRUE(waitUntil([&] { return labelShowing(*info, japanese->text(kSeriesDescription)) != nullptr; }, 20000))
        << "the information tab never named the series";
}

} // namespace
