/*
 * Checks how SettingService loads, holds and writes preferences: on/off switches, the language,
 * the start-up UI state and the inversion default for two modalities. A test writes through a
 * service or puts raw values straight into the default QSettings store, then builds another
 * service to see what loading makes of them. A service answers from the values it holds in memory,
 * so a change made behind its back shows only in one built later. The fixture's sandbox redirects
 * the store to a temporary folder for the length of each test.
 */
#include "services/standalone_setting_service.h"
#include "settings_sandbox.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QVariant>

using services::SettingService;
using services::SettingServiceTestAccess;
using services::StandaloneUiState;

namespace {

// Each test gets its own settings file; fresh() is what the next start of the program reads.
class SettingServicePreferences : public ::testing::Test
{
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so nothing is written when the
    // temporary folder could not be made.
    void SetUp() override { ASSERT_TRUE(sandbox.isValid()); }

    static std::unique_ptr<SettingService> fresh() { return SettingServiceTestAccess::create(); }
    static QVariant stored(const QString& key) { return QSettings().value(key); }
    static bool has(const QString& key) { return QSettings().contains(key); }
    static void store(const QString& key, const QVariant& value)
    {
        // The local object's destructor passes the change on to the file before the helper
        // returns, so a service built next reads it.
        QSettings settings;
        settings.setValue(key, value);
    }

    // googletest builds a new fixture for each test, and members exist before SetUp() runs.
    // QSettings::setPath does not affect objects that already exist, so no QSettings may be opened
    // before this member.
    velmora::test::SettingsSandbox sandbox;
};

// The keys that a single UI save is expected to leave behind, whichever field was changed. A new
// field needs its key here, or the saver test will not notice when it is missing.
const QStringList kUiKeys = {
    "standalone/ui/defaultGridRows",   "standalone/ui/defaultGridCols",  "standalone/ui/primaryToolButtonId",
    "standalone/ui/leftPanelVisible", "standalone/ui/rightPanelVisible", "standalone/ui/toolPanelVisible",
};

// One on/off preference as data, so that the same loop body can drive each getter and setter. The
// call form ((*service).*c.get)() needs its parentheses because a call binds tighter than .* does.
struct SwitchCase
{
    const char* key;
    bool defaultValue;
    bool (SettingService::*get)() const;
    void (SettingService::*set)(bool);
};

// A new switch is covered by adding a row. Seven rows default to true and two to false, so changes
// in both directions are run.
const SwitchCase kSwitches[] = {
    {"standalone/viewportOverlayVisible", true, &SettingService::viewportOverlayVisible, &SettingService::setViewportOverlayVisible},
    {"standalone/general/overlayPatientInfoVisible", true, &SettingService::overlayPatientInfoVisible, &SettingService::setOverlayPatientInfoVisible},
    {"standalone/general/overlayStudyInfoVisible", true, &SettingService::overlayStudyInfoVisible, &SettingService::setOverlayStudyInfoVisible},
    {"standalone/general/overlayViewportStatusVisible", true, &SettingService::overlayViewportStatusVisible, &SettingService::setOverlayViewportStatusVisible},
    {"standalone/general/overlayOrientationMarkerVisible", true, &SettingService::overlayOrientationMarkerVisible, &SettingService::setOverlayOrientationMarkerVisible},
    {"standalone/general/overlayMousePositionVisible", true, &SettingService::overlayMousePositionVisible, &SettingService::setOverlayMousePositionVisible},
    {"standalone/general/overlayMouseValueVisible", true, &SettingService::overlayMouseValueVisible, &SettingService::setOverlayMouseValueVisible},
    {"standalone/general/defaultInvertForPtNm", false, &SettingService::defaultInvertForPtNm, &SettingService::setDefaultInvertForPtNm},
    {"standalone/general/rulerVisible", false, &SettingService::rulerVisible, &SettingService::setRulerVisible},
};

} // namespace

TEST_F(SettingServicePreferences, EmptyStoreReadsEveryDefaultAndWritesNothing)
{
    auto service = fresh();
    EXPECT_EQ(service->language(), u"auto");
    for (const SwitchCase& c : kSwitches)
        EXPECT_EQ(((*service).*c.get)(), c.defaultValue) << c.key;
    const StandaloneUiState ui = service->savedStandaloneUiState();
    EXPECT_EQ(ui.defaultGridRows, 1);
    EXPECT_EQ(ui.defaultGridCols, 1);
    EXPECT_EQ(ui.primaryToolButtonId, u"window-level");
    EXPECT_TRUE(ui.leftPanelVisible);
    EXPECT_TRUE(ui.rightPanelVisible);
    EXPECT_TRUE(ui.toolPanelVisible);
    // No shortcut is stored here, so these sizes are those of the defaults and change when a
    // default shortcut is added or dropped.
    EXPECT_EQ(service->savedShortcutItems().size(), 7);
    EXPECT_EQ(service->savedImagingPointerShortcutItems().size(), 3);
    // Reading is all a start does: the store stays empty.
    EXPECT_TRUE(QSettings().allKeys().isEmpty());
    // Checked apart from the keys, since an empty settings file would also report none.
    EXPECT_FALSE(QFile::exists(sandbox.storeFile()));
}

TEST_F(SettingServicePreferences, SwitchesWriteTheirKeyOnChangeAndComeBackAtTheNextStart)
{
    for (const SwitchCase& c : kSwitches) {
        SCOPED_TRACE(c.key);
        // Built while the store is empty, so the service holds the default and setting the
        // opposite is a real change.
        auto service = fresh();
        ((*service).*c.set)(!c.defaultValue);
        EXPECT_EQ(((*service).*c.get)(), !c.defaultValue);
        ASSERT_TRUE(has(c.key));
        EXPECT_EQ(stored(c.key).toBool(), !c.defaultValue);
        // The write reached the file itself, not only this process's view of it.
        EXPECT_EQ(QSettings(sandbox.storeFile(), QSettings::IniFormat).value(c.key).toBool(), !c.defaultValue);
        // Has to come before the marker goes in. Qt reads the text "marker" as true, so a switch
        // that defaults to true would then load as true where false is expected.
        EXPECT_EQ(((*fresh()).*c.get)(), !c.defaultValue);

        // Setting the held value again writes nothing: a marker put into the store stays.
        store(c.key, QStringLiteral("marker"));
        ((*service).*c.set)(!c.defaultValue);
        // The setter compares with the value in memory, not with the store. For rulerVisible, true
        // is held and set again, so the marker survives; an unconditional write would replace it.
        EXPECT_EQ(stored(c.key).toString(), u"marker");
        // Only this key was touched.
        EXPECT_EQ(QSettings().allKeys(), QStringList{c.key});
        // Empties the store for the next round, whose allKeys() check would otherwise find two
        // keys.
        QSettings().remove(c.key);
    }
}

// The two keys have opposite defaults, false for rulerVisible and true for
// overlayStudyInfoVisible. If a stored value were replaced by the default, one of the two checks
// would fail.
TEST_F(SettingServicePreferences, StoredSwitchValuesGoThroughQtsBoolConversion)
{
    // QVariant turns a text into false only when it is empty, "0" or "false" in any letter case,
    // so "FALSE" gives false and "banana" true. An integer is true unless it is zero.
    const std::pair<QVariant, bool> cases[] = {
        {QStringLiteral("true"), true}, {QStringLiteral("false"), false}, {QStringLiteral("0"), false},
        {QStringLiteral("1"), true},    {QStringLiteral(""), false},      {QStringLiteral("FALSE"), false},
        {QStringLiteral("banana"), true}, {7, true},                      {0, false},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.toString().toStdString());
        store(QStringLiteral("standalone/general/rulerVisible"), value);
        store(QStringLiteral("standalone/general/overlayStudyInfoVisible"), value);
        auto service = fresh();
        EXPECT_EQ(service->rulerVisible(), expected);
        EXPECT_EQ(service->overlayStudyInfoVisible(), expected);
    }
}

TEST_F(SettingServicePreferences, LanguageIsTrimmedOnSettingAndReadBackAsStored)
{
    const QString key = QStringLiteral("standalone/general/language");
    auto service = fresh();
    service->setLanguage(QStringLiteral("  ko "));
    EXPECT_EQ(service->language(), u"ko");
    EXPECT_EQ(stored(key).toString(), u"ko");
    EXPECT_EQ(fresh()->language(), u"ko");

    // Blank text becomes "auto". The held value is "ko", so this counts as a change and is
    // written.
    service->setLanguage(QStringLiteral("   "));
    EXPECT_EQ(service->language(), u"auto");
    EXPECT_EQ(stored(key).toString(), u"auto");

    // The held value again, even with blanks around it: nothing is written.
    store(key, QStringLiteral("marker"));
    // Trimming comes before the comparison: " auto" becomes the held "auto", and the marker stays.
    service->setLanguage(QStringLiteral(" auto"));
    EXPECT_EQ(stored(key).toString(), u"marker");
    service->setLanguage(QString());
    EXPECT_EQ(stored(key).toString(), u"marker");
    // The comparison is case-sensitive.
    service->setLanguage(QStringLiteral("AUTO"));
    EXPECT_EQ(stored(key).toString(), u"AUTO");

    // What the store holds comes back unchanged, an empty text included: deciding what a
    // code means is the language service's job.
    for (const QString& raw : {QStringLiteral(" FR_ca"), QString(""), QStringLiteral("xx")}) {
        store(key, raw);
        // Only the setter trims. " FR_ca" keeps its leading blank on loading, where setLanguage()
        // would have removed it.
        EXPECT_EQ(fresh()->language(), raw);
    }
    store(key, QString(""));
    auto emptyLanguage = fresh();
    // The null argument becomes "auto" before it is compared with the held empty text, so the two
    // differ and "auto" is written. Comparing the raw argument would find two empty texts and
    // write nothing.
    emptyLanguage->setLanguage(QString());
    EXPECT_EQ(emptyLanguage->language(), u"auto");
    EXPECT_EQ(stored(key).toString(), u"auto");
}

TEST_F(SettingServicePreferences, StoredGridSizesAreClampedAndToolIdTrimmed)
{
    struct Case
    {
        QVariant rows, cols, toolId;
        int expectedRows, expectedCols;
        const char* expectedToolId;
    };
    // Sizes are converted to int, then clamped to 1..3: 0 and -4 give 1, while 7 and 100000 give
    // 3. A text that is no whole number converts to 0 and ends as 1, so "2.7" gives 1 and not 2.
    // Blanks around a number are accepted, as in " 3 ". A tool id that is empty after trimming
    // falls back to "window-level".
    const Case cases[] = {
        {0, -4, QStringLiteral("  length "), 1, 1, "length"},
        {7, 3, QStringLiteral("   "), 3, 3, "window-level"},
        {QStringLiteral("abc"), QStringLiteral("2"), QStringLiteral("pan"), 1, 2, "pan"},
        {2, QStringLiteral("2.7"), QString(), 2, 1, "window-level"},
        {QStringLiteral(" 3 "), 100000, QStringLiteral("\tspline-roi\n"), 3, 3, "spline-roi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows.toString().toStdString() + " / " + c.cols.toString().toStdString());
        store(QStringLiteral("standalone/ui/defaultGridRows"), c.rows);
        store(QStringLiteral("standalone/ui/defaultGridCols"), c.cols);
        store(QStringLiteral("standalone/ui/primaryToolButtonId"), c.toolId);
        const StandaloneUiState ui = fresh()->savedStandaloneUiState();
        EXPECT_EQ(ui.defaultGridRows, c.expectedRows);
        EXPECT_EQ(ui.defaultGridCols, c.expectedCols);
        EXPECT_EQ(ui.primaryToolButtonId, QString::fromUtf8(c.expectedToolId));
    }
}

TEST_F(SettingServicePreferences, UiStateSaversWriteAllSixKeysAndComeBack)
{
    auto service = fresh();
    // Saving clamps just as loading does: 0 becomes 1 and 9 becomes 3, in memory as well as in the
    // store.
    service->saveStandaloneDefaultGridLayout(0, 9);
    EXPECT_EQ(service->savedStandaloneUiState().defaultGridRows, 1);
    EXPECT_EQ(service->savedStandaloneUiState().defaultGridCols, 3);
    for (const QString& key : kUiKeys)
        EXPECT_TRUE(has(key)) << key.toStdString();
    EXPECT_EQ(stored("standalone/ui/defaultGridRows").toInt(), 1);
    EXPECT_EQ(stored("standalone/ui/defaultGridCols").toInt(), 3);
    EXPECT_EQ(stored("standalone/ui/primaryToolButtonId").toString(), u"window-level");

    service->saveStandaloneDefaultGridLayout(2, 3);
    service->saveStandaloneLeftPanelVisible(false);
    service->saveStandaloneRightPanelVisible(false);
    service->saveStandaloneToolPanelVisible(false);
    const StandaloneUiState back = fresh()->savedStandaloneUiState();
    EXPECT_EQ(back.defaultGridRows, 2);
    EXPECT_EQ(back.defaultGridCols, 3);
    EXPECT_FALSE(back.leftPanelVisible);
    EXPECT_FALSE(back.rightPanelVisible);
    EXPECT_FALSE(back.toolPanelVisible);

    // Saving the held value writes all six keys again.
    QSettings().remove(QStringLiteral("standalone/ui"));
    service->saveStandaloneRightPanelVisible(false);
    for (const QString& key : kUiKeys)
        EXPECT_TRUE(has(key)) << key.toStdString();
    // The store was emptied just before, so this 2 can only come from the state the service kept
    // in memory.
    EXPECT_EQ(stored("standalone/ui/defaultGridRows").toInt(), 2);
    EXPECT_FALSE(stored("standalone/ui/leftPanelVisible").toBool());
    // toBool() of a missing key is false as well, so this line proves that a false was really
    // stored.
    EXPECT_TRUE(stored("standalone/ui/leftPanelVisible").isValid());
}

TEST_F(SettingServicePreferences, PrimaryToolIdIgnoresBlankAndKeepsBlanksUntilTheNextStart)
{
    auto service = fresh();
    service->saveStandalonePrimaryToolButtonId(QStringLiteral("  \t "));
    EXPECT_EQ(service->savedStandaloneUiState().primaryToolButtonId, u"window-level");
    EXPECT_TRUE(QSettings().allKeys().isEmpty());

    service->saveStandalonePrimaryToolButtonId(QStringLiteral(" pan "));
    // The id is held and stored exactly as given; only loading trims it. The running service
    // therefore says " pan " while the next start says "pan".
    EXPECT_EQ(service->savedStandaloneUiState().primaryToolButtonId, u" pan ");
    EXPECT_EQ(stored("standalone/ui/primaryToolButtonId").toString(), u" pan ");
    EXPECT_EQ(fresh()->savedStandaloneUiState().primaryToolButtonId, u"pan");

    // A null id is ignored like a blank one: the held id stays and does not go back to the
    // default.
    service->saveStandalonePrimaryToolButtonId(QString());
    EXPECT_EQ(service->savedStandaloneUiState().primaryToolButtonId, u" pan ");
}

TEST_F(SettingServicePreferences, DefaultInvertAppliesToPtAndNmOnly)
{
    auto service = fresh();
    // The second value is the answer expected while the preference is on. A modality is trimmed at
    // its ends and compared without regard to letter case, but must match whole: "PET" fails, and
    // so does "P T" with its inner blank.
    const std::pair<const char*, bool> modalities[] = {
        {"PT", true}, {" pt ", true}, {"nm", true}, {"\tNm\n", true},
        {"MR", false}, {"CT", false}, {"", false}, {"PET", false}, {"P T", false},
    };
    for (const bool on : {false, true}) {
        service->setDefaultInvertForPtNm(on);
        for (const auto& [modality, whenOn] : modalities)
            EXPECT_EQ(service->isDefaultInvertForModality(QString::fromUtf8(modality)), on && whenOn)
                << modality << " on=" << on;
    }
}
