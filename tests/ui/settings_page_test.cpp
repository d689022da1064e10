/*
 * Drives a real SettingsPage with Qt test events and checks what the widgets show, what the page
 * has stored and which callbacks it made. The three suite names are aliases of PageFixture, so a
 * test in them starts with a newly shown English page and a fresh log. Widgets are found by
 * translated title or object name rather than through page members. A rebuild replaces widgets but
 * deletes the old ones later, so tests call flushDeletes() before they look up or count widgets
 * again. The two plain TEST cases run the select button alone in a bare host widget.
 */
#include "settings_page_test_support.h"

#include <QCursor>
#include <QEnterEvent>
#include <QFrame>
#include <QScrollBar>

using namespace settings_test;

namespace {

using SettingsPageFrame = PageFixture;
using SettingsPageGeneral = PageFixture;
using SettingsPageStorage = PageFixture;

// Position i of the result belongs to buttons[i]. With sectionButtons() as input the order is
// General, Shortcuts, Storage, so {false, false, true} means that Storage is checked.
std::vector<bool> checkedStates(const QList<QAbstractButton*>& buttons)
{
    std::vector<bool> states;
    for (QAbstractButton* button : buttons)
        states.push_back(button->isChecked());
    return states;
}

// Goes from the key to the caption in the current language, then to the row, then to a push button
// below it. Gives nullptr if no row has that title. A rebuild makes new switches, so look the
// switch up again after refreshTexts().
QPushButton* switchOfRow(const SettingsPage& page, const char* titleKey)
{
    QWidget* row = rowOfTitle(page, text(titleKey));
    return row ? row->findChild<QPushButton*>() : nullptr;
}

// Searches the whole page, including sections that are not showing, and answers only if there is
// exactly one select. A second one, even an old one still waiting for deletion under the page,
// turns the result into nullptr.
SettingsSelectButton* languageSelect(const SettingsPage& page)
{
    const auto selects = controlsOf<SettingsSelectButton>(page);
    return selects.size() == 1 ? selects.first() : nullptr;
}

// Finds the heading by its translated text and reads the description label beside it. The search
// ignores visibility, so it works without opening the storage section. A missing heading, or a
// label count other than one, gives an empty string, which then fails the comparison in the test.
QString storageText(const SettingsPage& page)
{
    QLabel* heading = labelWithText(page, text("settings.storage.imagingData"));
    if (!heading)
        return QString();
    const auto labels = heading->parentWidget()->findChildren<QLabel*>(QStringLiteral("settingsSettingDescription"));
    return labels.size() == 1 ? labels.first()->text() : QString();
}

// The nine switches in the order of SettingsGeneralData's flags, with the callback each reports to.
struct SwitchCase {
    // Translation key, turned into a caption by text() while the test runs, so the table does not
    // depend on a language.
    const char* titleKey;
    // Has to equal the name that CallbackLog::attach() records for this switch.
    const char* callback;
    // Pointer to member, so that one loop can read any flag as data.*c.flag.
    bool SettingsGeneralData::*flag;
};
// The callback strings are the log's names, not the flag names: "viewportOverlay" goes with
// viewportOverlayVisible. A new switch needs an entry here and a matching recorder in attach().
const SwitchCase kSwitches[] = {
    {"settings.general.defaultInvertForPtNm.title", "defaultInvertForPtNm", &SettingsGeneralData::defaultInvertForPtNm},
    {"settings.general.rulerVisible.title", "rulerVisible", &SettingsGeneralData::rulerVisible},
    {"settings.general.viewportOverlay.title", "viewportOverlay", &SettingsGeneralData::viewportOverlayVisible},
    {"settings.general.overlayPatientInfo.title", "overlayPatientInfo", &SettingsGeneralData::overlayPatientInfoVisible},
    {"settings.general.overlayStudyInfo.title", "overlayStudyInfo", &SettingsGeneralData::overlayStudyInfoVisible},
    {"settings.general.overlayViewportStatus.title", "overlayViewportStatus", &SettingsGeneralData::overlayViewportStatusVisible},
    {"settings.general.overlayOrientationMarker.title", "overlayOrientationMarker",
     &SettingsGeneralData::overlayOrientationMarkerVisible},
    {"settings.general.overlayMousePosition.title", "overlayMousePosition", &SettingsGeneralData::overlayMousePositionVisible},
    {"settings.general.overlayMouseValue.title", "overlayMouseValue", &SettingsGeneralData::overlayMouseValueVisible},
};

// The six rows governed by the viewportOverlay switch, which are the last six entries of
// kSwitches. The master row itself is not among them.
const char* const kDependentTitles[] = {
    "settings.general.overlayPatientInfo.title",     "settings.general.overlayStudyInfo.title",
    "settings.general.overlayViewportStatus.title",  "settings.general.overlayOrientationMarker.title",
    "settings.general.overlayMousePosition.title",   "settings.general.overlayMouseValue.title",
};

// A widget on which the property was never set returns an invalid QVariant, and toBool() makes
// that false, so rows that were never dimmed need no special case. The widget must not be null.
bool dimmed(QWidget* widget)
{
    return widget->property("overlayDependentDisabled").toBool();
}

} // namespace

// ---- Frame ----------------------------------------------------------------------------------

TEST_F(SettingsPageFrame, FreshPageShowsGeneralWithOnlyItsButtonChecked)
{
    EXPECT_EQ(page->objectName(), QStringLiteral("standaloneSettingsPage"));
    EXPECT_EQ(page->currentSectionIndex(), 0);
    const auto buttons = sectionButtons();
    // ASSERT rather than EXPECT, because the lines below index buttons[0] to buttons[2] and must
    // not run on a shorter list.
    ASSERT_EQ(buttons.size(), 3);
    EXPECT_EQ(buttons[0]->text(), text("settings.tabs.general"));
    EXPECT_EQ(buttons[1]->text(), text("settings.tabs.shortcuts"));
    EXPECT_EQ(buttons[2]->text(), QStringLiteral("Data and storage"));
    EXPECT_EQ(checkedStates(buttons), (std::vector<bool>{true, false, false}));
    ASSERT_NE(currentSection(), nullptr);
    EXPECT_TRUE(labelWithText(*currentSection(), text("settings.general.title")) != nullptr);
}

TEST_F(SettingsPageFrame, SectionButtonsAndSelectSectionSwitchPagesAndChecks)
{
    const auto buttons = sectionButtons();
    ASSERT_EQ(buttons.size(), 3);
    // The steps run in order on one page, so each expectation builds on the state left by the step
    // before: selectSection(2) is expected to stay at 1 because Shortcuts was clicked just before.
    // Section numbers and button positions differ, as there is no section 2: button 2 opens
    // section 3.
    struct Step {
        const char* what;
        std::function<void()> act;
        int section;
        std::vector<bool> checked;
    } steps[] = {
        {"click Storage", [&] { QTest::mouseClick(buttons[2], Qt::LeftButton); }, 3, {false, false, true}},
        {"click Storage again", [&] { QTest::mouseClick(buttons[2], Qt::LeftButton); }, 3, {false, false, true}},
        {"click Shortcuts", [&] { QTest::mouseClick(buttons[1], Qt::LeftButton); }, 1, {false, true, false}},
        {"selectSection(2): no such section", [&] { page->selectSection(2); }, 1, {false, true, false}},
        {"selectSection(-1)", [&] { page->selectSection(-1); }, 1, {false, true, false}},
        {"selectSection(3)", [&] { page->selectSection(3); }, 3, {false, false, true}},
        {"back to General", [&] { page->updateSelectedSectionToGeneral(); }, 0, {true, false, false}},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(page->currentSectionIndex(), step.section) << step.what;
        EXPECT_EQ(checkedStates(buttons), step.checked) << step.what;
        // Compares the widget the stack really shows with the reported index. Without this, a page
        // that changed its number but not its content would pass.
        EXPECT_EQ(currentSection()->property("sectionIndex").toInt(), step.section) << step.what;
    }
    // Moving between sections is the page's own business, so none of the recorded callbacks may
    // fire.
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(SettingsPageFrame, BackButtonReportsAndUnsetCallbackIsSkipped)
{
    auto* back = page->findChild<QPushButton*>(QStringLiteral("settingsBackButton"));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->text(), QStringLiteral("← Back"));
    QTest::mouseClick(back, Qt::LeftButton);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].first, "back");

    // {} unsets the callback. The log staying at one entry shows that the second click went
    // nowhere.
    page->updateBackClickedCallback({});
    QTest::mouseClick(back, Qt::LeftButton);
    EXPECT_EQ(log.calls.size(), 1u);

    // The owner may rebuild the page from inside the click that removes the button.
    int backs = 0;
    // This callback rebuilds the page while the back button is still handling its click, so the
    // button has to outlive the handler and be deleted later.
    page->updateBackClickedCallback([&] {
        ++backs;
        page->refreshTexts();
    });
    QTest::mouseClick(back, Qt::LeftButton);
    flushDeletes();
    EXPECT_EQ(backs, 1);
    // The old pointer is dangling once flushDeletes() has run, hence the new lookup by name.
    auto* rebuilt = page->findChild<QPushButton*>(QStringLiteral("settingsBackButton"));
    ASSERT_NE(rebuilt, nullptr);
    QTest::mouseClick(rebuilt, Qt::LeftButton);
    flushDeletes();
    EXPECT_EQ(backs, 2);
    // Two rebuilds have happened by now. More than one match would mean that an old button was
    // left behind.
    EXPECT_EQ(page->findChildren<QPushButton*>(QStringLiteral("settingsBackButton")).size(), 1);
}

TEST_F(SettingsPageFrame, RefreshTextsRebuildsInTheNewLanguageAndKeepsTheSection)
{
    page->selectSection(3);
    // The fields are studies, series, instances, markers, local files and size in bytes. The
    // counts all differ, so two swapped fields would show in the text. 2048 bytes / 1024 gives the
    // "2 KB" expected below.
    SettingsStorageSummaryData summary{1, 2, 3, 4, 5, 2048};
    page->updateStorageSummary(summary);
    // storageText() looks for its heading in the service's current language, so page and service
    // must agree when it is called: English is read before the switch, German after the refresh.
    const QString english = storageText(*page);

    services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("de"));
    page->refreshTexts();
    flushDeletes();
    // The rebuild makes new section widgets, yet the selection made before it has to survive.
    EXPECT_EQ(page->currentSectionIndex(), 3);
    const auto buttons = sectionButtons();
    ASSERT_EQ(buttons.size(), 3) << "old buttons are gone after the deferred deletion";
    EXPECT_EQ(checkedStates(buttons), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(buttons[0]->text(), QStringLiteral("Allgemein"));
    EXPECT_EQ(page->findChild<QPushButton*>(QStringLiteral("settingsBackButton"))->text(), QStringLiteral("← Zurück"));
    const QString german = storageText(*page);
    EXPECT_NE(german, english);
    // One study takes the singular, the other counts the plural.
    EXPECT_EQ(german, QStringLiteral("Aktuell 1 Studie / 2 Serien / 3 Instanzen / 4 Marker, 5 lokale Dateien, Größe 2 KB."));
    // Exactly one page of each section is left.
    EXPECT_EQ(page->findChildren<QStackedWidget*>().size(), 1);
}

TEST_F(SettingsPageFrame, ContentStaysSevenHundredTwentyWideAndCentred)
{
    page->resize(1600, 900);
    // Lets the pending layout work run, so that the sizes measured below belong to the new window
    // width.
    QApplication::processEvents();
    for (int section : {0, 1, 3}) {
        page->selectSection(section);
        QApplication::processEvents();
        auto* scroll = qobject_cast<QScrollArea*>(currentSection());
        ASSERT_NE(scroll, nullptr) << section;
        EXPECT_EQ(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        // Ends up as the last match, or stays null if the section has no such widget, which the
        // ASSERT below catches.
        QWidget* content = nullptr;
        for (QWidget* candidate : scroll->findChildren<QWidget*>(QStringLiteral("settingsSectionContent")))
            content = candidate;
        ASSERT_NE(content, nullptr) << section;
        EXPECT_EQ(content->width(), 720) << section;
        // Both margins are measured in viewport coordinates. In a viewport 1300 wide, 1300 - 720
        // leaves 580, so 290 on each side. At 1301 the odd pixel makes it 290 and 291, hence the
        // tolerance of 1.
        const int left = content->mapTo(scroll->viewport(), QPoint(0, 0)).x();
        const int right = scroll->viewport()->width() - left - content->width();
        EXPECT_NEAR(left, right, 1) << section;
        // Equal margins alone would also be met by content that fills the viewport from edge to
        // edge. The lower bound demands real space beside it.
        EXPECT_GT(left, 42) << section;
    }
}

// ---- General section ------------------------------------------------------------------------

TEST_F(SettingsPageGeneral, EachSwitchReportsExactlyOnceWithItsNewState)
{
    for (const SwitchCase& c : kSwitches) {
        SCOPED_TRACE(c.callback);
        QPushButton* toggle = switchOfRow(*page, c.titleKey);
        ASSERT_NE(toggle, nullptr);
        // The starting state is read from the page instead of being written into the table, so
        // changed defaults do not break this test.
        const bool before = page->generalSettingsData().*c.flag;
        EXPECT_EQ(toggle->isChecked(), before);
        // Two clicks bring each switch back to where it began. This matters for the master overlay
        // switch, which comes before its six dependent rows in the table and must not be left
        // changed for them.
        for (bool expected : {!before, before}) {
            // Cleared before each click, so a size of 1 means one report for this click and not a
            // sum over several.
            log.clear();
            QTest::mouseClick(toggle, Qt::LeftButton);
            ASSERT_EQ(log.calls.size(), 1u);
            EXPECT_EQ(log.calls[0].first, c.callback);
            EXPECT_EQ(log.calls[0].second, QVariantList{expected});
            EXPECT_EQ(toggle->isChecked(), expected);
            // The object name changes with the state, so a lookup by one of these names finds a
            // switch only while it is in that state.
            EXPECT_EQ(toggle->objectName(),
                      expected ? QStringLiteral("settingsSwitchPreviewChecked") : QStringLiteral("settingsSwitchPreview"));
            auto* knob = toggle->findChild<QWidget*>(QStringLiteral("settingsSwitchKnob"));
            ASSERT_NE(knob, nullptr);
            // The knob sits at x = 18 when on and x = 2 when off, with y = 2 in both cases.
            EXPECT_EQ(knob->pos(), QPoint(expected ? 18 : 2, 2));
            // The recorder just logs and pushes nothing back, so the new value can only have been
            // stored by the page itself.
            EXPECT_EQ(page->generalSettingsData().*c.flag, expected);
        }
    }
}

TEST_F(SettingsPageGeneral, PushedValuesMoveTheControlsWithoutReporting)
{
    // A mix of flags set to true, set to false and left at their defaults, so a page that moved
    // all switches alike would fail.
    SettingsGeneralData data;
    data.language = QStringLiteral("de");
    data.defaultInvertForPtNm = true;
    data.rulerVisible = true;
    data.overlayStudyInfoVisible = false;
    data.overlayMouseValueVisible = false;
    page->updateGeneralSettings(data);
    // Pushing must stay silent. Otherwise an owner that answers a callback with
    // updateGeneralSettings() would set off the next callback by itself.
    EXPECT_TRUE(log.calls.empty());
    for (const SwitchCase& c : kSwitches)
        EXPECT_EQ(switchOfRow(*page, c.titleKey)->isChecked(), data.*c.flag) << c.callback;
    SettingsSelectButton* select = languageSelect(*page);
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(select->value(), QStringLiteral("de"));
    // The page is in English here, but languages are listed under their own names, so code "de"
    // shows as "Deutsch".
    EXPECT_EQ(select->shownLabel(), QStringLiteral("Deutsch"));

    // A rebuild builds the controls from the stored values.
    page->refreshTexts();
    // Old rows carry the same titles as the new ones, so they have to be gone before switchOfRow()
    // searches by title.
    flushDeletes();
    for (const SwitchCase& c : kSwitches)
        EXPECT_EQ(switchOfRow(*page, c.titleKey)->isChecked(), data.*c.flag) << c.callback;
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(SettingsPageGeneral, OverlayMasterOffDimsAndLocksTheSixRows)
{
    SettingsGeneralData data;
    data.viewportOverlayVisible = false;
    // One dependent flag is off as well. This tells rows that keep their own state from rows that
    // are all forced on or off by the master.
    data.overlayStudyInfoVisible = false;
    page->updateGeneralSettings(data);
    QApplication::processEvents();

    for (const char* key : kDependentTitles) {
        SCOPED_TRACE(key);
        QWidget* row = rowOfTitle(*page, text(key));
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(dimmed(row));
        QLabel* title = labelWithText(*row, text(key));
        EXPECT_TRUE(dimmed(title));
        EXPECT_EQ(title->palette().color(QPalette::WindowText).name(), QStringLiteral("#697481"));
        QPushButton* toggle = row->findChild<QPushButton*>();
        EXPECT_TRUE(dimmed(toggle));
        // The lock does not use the enabled state: the switch stays enabled and is made
        // transparent for the mouse instead, so isEnabled() cannot tell whether a row is locked.
        EXPECT_TRUE(toggle->isEnabled());
        EXPECT_EQ(toggle->cursor().shape(), Qt::ArrowCursor);
        EXPECT_TRUE(toggle->testAttribute(Qt::WA_TransparentForMouseEvents));
        EXPECT_TRUE(dimmed(toggle->findChild<QWidget*>(QStringLiteral("settingsSwitchKnob"))));
        // The switch keeps its own state.
        EXPECT_EQ(toggle->isChecked(), std::string(key) != "settings.general.overlayStudyInfo.title");
        // A real click falls through the switch.
        const bool before = toggle->isChecked();
        // QTest::mouseClick() on the toggle itself would hand it the event despite the
        // transparency. The way through the window lets Qt choose the receiver.
        clickThroughWindow(toggle);
        EXPECT_EQ(toggle->isChecked(), before);
    }
    EXPECT_TRUE(log.calls.empty());
    // The rows outside the overlay card are never dimmed.
    EXPECT_FALSE(dimmed(rowOfTitle(*page, text("settings.general.rulerVisible.title"))));
    EXPECT_FALSE(dimmed(rowOfTitle(*page, text("settings.general.viewportOverlay.title"))));

    // Switching the master on lights the rows at once, before any answer from the owner.
    QPushButton* master = switchOfRow(*page, "settings.general.viewportOverlay.title");
    // The master row is not dimmed, so the same kind of click does reach it, and it goes from off
    // to on.
    clickThroughWindow(master);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].first, "viewportOverlay");
    EXPECT_EQ(log.calls[0].second, QVariantList{true});
    for (const char* key : kDependentTitles) {
        QWidget* row = rowOfTitle(*page, text(key));
        QPushButton* toggle = row->findChild<QPushButton*>();
        EXPECT_FALSE(dimmed(row)) << key;
        EXPECT_FALSE(toggle->testAttribute(Qt::WA_TransparentForMouseEvents)) << key;
        EXPECT_EQ(toggle->cursor().shape(), Qt::PointingHandCursor) << key;
    }
    log.clear();
    // The patient row kept its checked state while it was dimmed, so the first click after
    // unlocking turns it off and reports false.
    QPushButton* patient = switchOfRow(*page, "settings.general.overlayPatientInfo.title");
    clickThroughWindow(patient);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].first, "overlayPatientInfo");
    EXPECT_EQ(log.calls[0].second, QVariantList{false});
}

TEST_F(SettingsPageGeneral, LanguageSelectShowsAndReportsCodes)
{
    SettingsSelectButton* select = languageSelect(*page);
    ASSERT_NE(select, nullptr);
    // The fixture set the service to "en", yet the select holds "auto": its value comes from the
    // page's stored settings and not from the language in use.
    EXPECT_EQ(select->value(), QStringLiteral("auto"));
    EXPECT_EQ(select->shownLabel(), QStringLiteral("Follow system"));
    EXPECT_EQ(select->height(), 30);
    EXPECT_GE(select->width(), 156);

    // Neither a right release nor a left release outside opens it.
    releaseInside(select, Qt::RightButton);
    EXPECT_EQ(select->popupFrame(), nullptr);
    QTest::mousePress(select, Qt::LeftButton);
    // x = width + 5 lies outside the button, so the press is given up. popupFrame() stays null
    // until the popup is opened for the first time.
    releaseInside(select, Qt::LeftButton, QPoint(select->width() + 5, 5));
    EXPECT_EQ(select->popupFrame(), nullptr);

    releaseInside(select);
    ASSERT_NE(select->popupFrame(), nullptr);
    EXPECT_TRUE(select->popupFrame()->isVisible());
    QListWidget* list = select->popupList();
    const auto options = services::LanguageService::languageOptions();
    ASSERT_EQ(list->count(), options.size());
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("Follow system"));
    EXPECT_EQ(list->item(2)->text(), QStringLiteral("English"));
    // 32 pixels for each option, so three options would give 96.
    EXPECT_EQ(select->popupFrame()->height(), 32 * int(options.size()));
    EXPECT_EQ(select->popupFrame()->width(), select->width());
    // The popup's position is compared in screen coordinates. It starts at the button's left edge,
    // 4 pixels below its bottom.
    EXPECT_EQ(select->popupFrame()->pos(), select->mapToGlobal(QPoint(0, select->height() + 4)));

    // "Follow system" comes twice to show that choosing the value already set is still reported.
    // The reported argument is the code, not the label shown.
    const struct {
        const char* shown;
        const char* code;
    } choices[] = {{"日本語", "ja"}, {"Follow system", "auto"}, {"Follow system", "auto"}};
    for (const auto& choice : choices) {
        releaseInside(select);
        // Cleared after the popup was opened, so that the count below belongs to the click on the
        // item.
        log.clear();
        ASSERT_TRUE(clickPopupItem(select->popupList(), QString::fromUtf8(choice.shown)));
        EXPECT_FALSE(select->popupFrame()->isVisible());
        ASSERT_EQ(log.calls.size(), 1u) << choice.code;
        EXPECT_EQ(log.calls[0].first, "language");
        EXPECT_EQ(log.calls[0].second, QVariantList{QString::fromLatin1(choice.code)});
        EXPECT_EQ(page->generalSettingsData().language, QString::fromLatin1(choice.code));
        EXPECT_EQ(select->value(), QString::fromLatin1(choice.code));
    }

    // A code the options do not hold shows the first option but keeps the code.
    SettingsGeneralData data;
    data.language = QStringLiteral("tlh");
    page->updateGeneralSettings(data);
    EXPECT_EQ(select->value(), QStringLiteral("tlh"));
    EXPECT_EQ(select->shownLabel(), QStringLiteral("Follow system"));
}

TEST_F(SettingsPageGeneral, LanguageChosenHandlerMayRebuildThePage)
{
    // The owner applies the language and refreshes the page from inside the choice.
    page->updateLanguageChangedCallback([this](const QString& code) {
        // The service has to change first, because refreshTexts() builds the captions from its
        // current language.
        services::LanguageService::instance().applyConfiguredLanguage(code);
        // This copy is pushed straight back, so it must already hold the chosen code. If the page
        // stored the code after calling back, the old value would be restored and the last check
        // would not find "fr".
        SettingsGeneralData data = page->generalSettingsData();
        page->updateGeneralSettings(data);
        page->refreshTexts();
    });
    SettingsSelectButton* select = languageSelect(*page);
    releaseInside(select);
    ASSERT_TRUE(clickPopupItem(select->popupList(), QStringLiteral("Français")));
    QApplication::processEvents();
    flushDeletes();
    EXPECT_EQ(sectionButtons().value(0)->text(), QStringLiteral("Général"));
    // The select clicked above belongs to the page before the rebuild, so its pointer is no longer
    // used. With the old one deleted, exactly one select is left to find.
    ASSERT_NE(languageSelect(*page), nullptr);
    EXPECT_EQ(languageSelect(*page)->value(), QStringLiteral("fr"));
}

TEST(SettingsSelectButton, HoverLightsFillBorderAndText)
{
    QWidget host;
    host.resize(300, 100);
    // Declared after its parent, so it is destroyed first and takes itself out of the host. In the
    // other order the host would delete an object that lives on the stack.
    SettingsSelectButton select({{QStringLiteral("a"), QStringLiteral("Alpha")}}, QStringLiteral("a"), &host);
    select.setGeometry(10, 10, 160, 30);
    host.show();
    QApplication::processEvents();
    // Returns the fill colour, then the border colour. x = 80 is the middle of the 160 wide
    // button, y = 0 is its top edge and y = 3 lies just inside, above the text. These are image
    // pixels, which equal widget coordinates at a device pixel ratio of 1.
    const auto sample = [&] {
        const QImage image = select.grab().toImage();
        return std::pair(image.pixelColor(80, 3).name(), image.pixelColor(80, 0).name());
    };
    EXPECT_EQ(sample(), std::pair(QStringLiteral("#2b3038"), QStringLiteral("#4a5461")));
    // The enter and leave events are sent directly, so the result does not depend on where the
    // real cursor is.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), select.mapToGlobal(QPointF(2, 2)));
    QApplication::sendEvent(&select, &enter);
    EXPECT_EQ(sample(), std::pair(QStringLiteral("#303742"), QStringLiteral("#667284")));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&select, &leave);
    EXPECT_EQ(sample(), std::pair(QStringLiteral("#2b3038"), QStringLiteral("#4a5461")));
}

TEST(SettingsSelectButton, WithoutOptionsPaintsNothingAndOpensAnEmptyRow)
{
    QWidget host;
    host.resize(300, 100);
    SettingsSelectButton select({}, QStringLiteral("x"), &host);
    select.setGeometry(10, 10, 160, 30);
    host.show();
    QApplication::processEvents();
    // An unknown value falls back to the first option's label, but here there is no first option,
    // so the label is empty.
    EXPECT_EQ(select.shownLabel(), QString());
    releaseInside(&select);
    ASSERT_NE(select.popupFrame(), nullptr);
    EXPECT_EQ(select.popupList()->count(), 0);
    // An empty list still gets the height of one row, where 32 times the count would give 0.
    EXPECT_EQ(select.popupFrame()->height(), 32);
    EXPECT_EQ(select.popupFrame()->objectName(), QStringLiteral("settingsSelectPopup"));
}

// ---- Storage section ------------------------------------------------------------------------

TEST_F(SettingsPageStorage, EveryValueReadsCalculatingUntilPushed)
{
    const QString calculating = text("settings.storage.calculating");
    // Pins the English word itself, since the sentence below spells it out instead of using the
    // looked-up text.
    EXPECT_EQ(calculating, QStringLiteral("Calculating"));
    EXPECT_EQ(storageText(*page), QStringLiteral("Currently Calculating studies / Calculating series / Calculating "
                                                 "instances / Calculating markers, Calculating local files, total size "
                                                 "Calculating."));
}

TEST_F(SettingsPageStorage, SummaryFormatsCountsAndSizes)
{
    const struct {
        // A count of 1 takes the singular and 0 the plural, while "series" reads the same in both.
        // A value of -1 stands for not yet known and turns just that field into "Calculating".
        SettingsStorageSummaryData data;
        // The unit is chosen from the byte count before rounding: 1048575 is below 1024 * 1024, so
        // it stays in KB and rounds up to "1024 KB", while one byte more gives "1.0 MB". KB has no
        // decimals, MB one and GB two: 1572864 / 1048576 = "1.5 MB".
        const char* expected;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0}, "Currently 0 studies / 0 series / 0 instances / 0 markers, 0 local files, total size 0 B."},
        {{1, 2, 3, 4, 5, 1023}, "Currently 1 study / 2 series / 3 instances / 4 markers, 5 local files, total size 1023 B."},
        {{1, 2, 3, 4, 5, 1024}, "Currently 1 study / 2 series / 3 instances / 4 markers, 5 local files, total size 1 KB."},
        {{1, 2, 3, 4, 5, 1048575}, "Currently 1 study / 2 series / 3 instances / 4 markers, 5 local files, total size 1024 KB."},
        {{1, 2, 3, 4, 5, 1048576}, "Currently 1 study / 2 series / 3 instances / 4 markers, 5 local files, total size 1.0 MB."},
        {{1, 2, 3, 4, 5, 1572864}, "Currently 1 study / 2 series / 3 instances / 4 markers, 5 local files, total size 1.5 MB."},
        {{12000, 34000, 5600000, 7, 5600000, 5LL * 1073741824LL},
         "Currently 12000 studies / 34000 series / 5600000 instances / 7 markers, 5600000 local files, total size 5.00 GB."},
        {{1, 1, 1, 1, 1, 1}, "Currently 1 study / 1 series / 1 instance / 1 marker, 1 local file, total size 1 B."},
        {{3, -1, 9, 0, 2, 4096},
         "Currently 3 studies / Calculating series / 9 instances / 0 markers, 2 local files, total size 4 KB."},
        {{3, 4, 9, 0, 2, -1},
         "Currently 3 studies / 4 series / 9 instances / 0 markers, 2 local files, total size Calculating."},
    };
    // All cases go to the same page, so each push has to replace the whole line, including a
    // change from a number back to "Calculating".
    for (const auto& c : cases) {
        page->updateStorageSummary(c.data);
        EXPECT_EQ(storageText(*page), QString::fromUtf8(c.expected));
    }
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(SettingsPageStorage, ClearButtonReportsAndMayRebuildThePage)
{
    page->selectSection(3);
    auto* clear = page->findChild<QPushButton*>(QStringLiteral("settingsSecondaryActionButton"));
    ASSERT_NE(clear, nullptr);
    EXPECT_EQ(clear->text(), QStringLiteral("Clear"));

    page->updateStorageClearClickedCallback({});
    QTest::mouseClick(clear, Qt::LeftButton);
    EXPECT_TRUE(log.calls.empty());

    int clears = 0;
    page->updateStorageClearClickedCallback([&] {
        ++clears;
        // The owner answers with fresh numbers and a caption refresh, all inside the click.
        page->updateStorageSummary({0, 0, 0, 0, 0, 0});
        // Rebuilds the page while the clear button is still handling its click. The button lives
        // on until flushDeletes(), after which its pointer must not be used.
        page->refreshTexts();
    });
    QTest::mouseClick(clear, Qt::LeftButton);
    flushDeletes();
    EXPECT_EQ(clears, 1);
    EXPECT_EQ(page->currentSectionIndex(), 3);
    // The zeros were pushed before the rebuild, so the new label must have been filled from the
    // stored summary.
    EXPECT_EQ(storageText(*page),
              QStringLiteral("Currently 0 studies / 0 series / 0 instances / 0 markers, 0 local files, total size 0 B."));
}

// ---- What a person sees ---------------------------------------------------------------------

TEST_F(SettingsPageFrame, ScreenshotsOfEachSectionLookDark)
{
    SettingsGeneralData general;
    general.viewportOverlayVisible = false;
    general.rulerVisible = true;
    page->updateGeneralSettings(general);
    page->updateStorageSummary({12, 31, 4210, 57, 4300, 1288490188LL});
    QList<SettingsShortcutPreviewRowData> rows = defaultShortcutRows();
    rows[1].conflict = true; // as if two bindings were the same
    rows[2].conflict = true;
    rows[2].keycapTexts = rows[1].keycapTexts;
    // defaultShortcutRows() fills these two fields for pointer rows, which follow the shortcut
    // rows. Adding a shortcut row shifts the positions, so the index may then need to change.
    rows[7].modifierValue = 0;
    rows[7].actionEnabled = false;
    page->updateShortcutRows(rows);
    page->resize(1280, 900);

    const struct {
        int section;
        const char* file;
    } shots[] = {{0, "settings_page_general.png"}, {1, "settings_page_shortcuts.png"}, {3, "settings_page_storage.png"}};
    for (const auto& shot : shots) {
        page->selectSection(shot.section);
        // Also runs pending events, so the section just selected is laid out before it is grabbed.
        flushDeletes();
        const QImage image = page->grab().toImage();
        // Saving is optional and depends on the environment. The colour checks below run either
        // way.
        if (!screenshotFolder().isEmpty())
            image.save(screenshotFolder() + QLatin1Char('/') + QLatin1String(shot.file));
        // Sidebar and detail backgrounds of the dark palette.
        EXPECT_EQ(image.pixelColor(4, image.height() - 4).name(), QStringLiteral("#191d22")) << shot.file;
        EXPECT_EQ(image.pixelColor(image.width() - 30, image.height() - 4).name(), QStringLiteral("#111418")) << shot.file;
        // The checked section button's background.
        QAbstractButton* checked = sectionButtons().value(shot.section == 3 ? 2 : shot.section);
        // Section 3 belongs to the third button, at position 2. The point lies 6 pixels from the
        // button's right edge at half height, to hit background and not caption, and is mapped to
        // the page because the image shows the whole page.
        const QPoint inside = checked->mapTo(page, QPoint(checked->width() - 6, checked->height() / 2));
        EXPECT_EQ(image.pixelColor(inside).name(), QStringLiteral("#202b33")) << shot.file;
    }
}
