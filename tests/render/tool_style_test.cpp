/*
 * Checks how a style value such as a colour or line width is found when several sources may define
 * it. The shared store keeps settings per annotation, viewport and tool group on top of a set of
 * defaults, and the tests write to one id of each kind before reading back. The store's own
 * getStyleProperty looks up the exact key, while the free function behind lookup first tries keys
 * with state and mode suffixes. Both table tests call TearDown before each row, because what a row
 * writes stays in the store until it is cleared.
 */
#include "render/tools/stateManagement/config/helpers.h"
#include "render/tools/stateManagement/config/tool_style.h"

#include <gtest/gtest.h>

#include <functional>

namespace config = render::tools::stateManagement::config;
using config::AnnotationStyleState;
using render::tools::StyleSpecifier;
using render::tools::ToolMode;
using render::tools::ToolStyleConfig;

namespace {

// The store is process-wide: each test restores the built-in defaults and clears its own ids.
class ToolStyles : public ::testing::Test {
protected:
    void SetUp() override { saved = config::toolStyle().getDefaultToolStyles(); }
    // Also runs between table rows, so it must be repeatable: it writes saved back without
    // changing it and empties the three ids, whether or not a row used them.
    void TearDown() override
    {
        config::toolStyle().setDefaultToolStyles(saved);
        config::toolStyle().setViewportToolStyles("vp", {});
        config::toolStyle().setToolGroupToolStyles("tg", {});
        config::toolStyle().setAnnotationStyles("ann", {});
    }

    // Goes through the free function, so with the default arguments the key "color" is tried as
    // "colorActive" and then as "color".
    static QVariant lookup(const QString& key, const StyleSpecifier& s, AnnotationStyleState state = AnnotationStyleState::Default,
                           ToolMode mode = ToolMode::Active)
    {
        return config::getStyleProperty(key, s, state, mode);
    }

    ToolStyleConfig saved;
    // Its ids are the ones TearDown clears; settings stored under another id would stay for the
    // tests that follow.
    const StyleSpecifier full{"ann", "vp", "tg", "Length"};
};

} // namespace

// Reads a newly constructed ToolStyle, not the shared store, so defaults replaced by another test
// cannot change the result.
TEST_F(ToolStyles, BuiltInDefaultsHoldTheTwentyTwoEntries)
{
    const config::ToolStyle fresh;
    const ToolStyleConfig defaults = fresh.getDefaultToolStyles();
    EXPECT_EQ(defaults.global.size(), 22);
    EXPECT_TRUE(defaults.toolSpecific.isEmpty());
    EXPECT_EQ(defaults.global.value("colorSelected"), QVariant(QStringLiteral("rgb(0, 220, 0)")));
    EXPECT_EQ(defaults.global.value("textBoxColorSelected"), QVariant(QStringLiteral("rgb(0, 255, 0)")));
    EXPECT_EQ(defaults.global.value("textBoxFontSize"), QVariant(QStringLiteral("14px")));
    EXPECT_EQ(defaults.global.value("textBoxLinkLineDash"), QVariant(QStringLiteral("2,3")));
    // Most of the values checked here are strings, even the font size and handle radius; this one
    // has to be a real bool.
    EXPECT_EQ(defaults.global.value("shadow").typeId(), QMetaType::Bool);
    EXPECT_EQ(defaults.global.value("handleRadius"), QVariant(QStringLiteral("6")));
}

// Each candidate key is searched through all levels before the next candidate is tried. Selected
// with Active gives colorSelectedActive, colorSelected, color; the plain state with Active gives
// colorActive, color; Disabled adds no mode suffix.
TEST_F(ToolStyles, StateAndModeSuffixesAreTriedLongestFirst)
{
    struct Row {
        const char* name;
        std::function<void()> setup;
        AnnotationStyleState state;
        ToolMode mode;
        QVariant expected;
    };
    // Setting the defaults replaces them as a whole, so the helper copies the current ones, adds
    // the key and writes everything back.
    auto setDefault = [](const QString& key, const QVariant& value) {
        auto d = config::toolStyle().getDefaultToolStyles();
        d.global.insert(key, value);
        config::toolStyle().setDefaultToolStyles(d);
    };
    // In the last row the invalid colorHighlighted of the annotation hides the valid default of
    // the same key, rgb(0, 255, 0). The search then moves to the plain key and ends at the default
    // color, rgb(255, 255, 0).
    const std::vector<Row> rows{
        {"plain active", [] {}, AnnotationStyleState::Default, ToolMode::Active, "rgb(255, 255, 0)"},
        {"highlighted active falls to colorHighlighted", [] {}, AnnotationStyleState::Highlighted, ToolMode::Active,
         "rgb(0, 255, 0)"},
        {"selected", [] {}, AnnotationStyleState::Selected, ToolMode::Passive, "rgb(0, 220, 0)"},
        {"locked disabled", [] {}, AnnotationStyleState::Locked, ToolMode::Disabled, "rgb(209, 193, 90)"},
        {"state+mode key wins", [&] { setDefault("colorSelectedActive", "sa"); }, AnnotationStyleState::Selected,
         ToolMode::Active, "sa"},
        {"mode alone is not tried under a state", [&] { setDefault("colorActive", "a"); }, AnnotationStyleState::Selected,
         ToolMode::Active, "rgb(0, 220, 0)"},
        {"mode alone applies in the plain state", [&] { setDefault("colorActive", "a"); }, AnnotationStyleState::Default,
         ToolMode::Active, "a"},
        {"disabled adds no mode suffix", [&] { setDefault("colorActive", "a"); }, AnnotationStyleState::Default,
         ToolMode::Disabled, "rgb(255, 255, 0)"},
        {"suffixed default beats plain annotation value",
         [] { config::toolStyle().setAnnotationStyles("ann", {{"color", "ann"}}); }, AnnotationStyleState::Highlighted,
         ToolMode::Active, "rgb(0, 255, 0)"},
        {"invalid annotation value goes on to the next candidate",
         [] { config::toolStyle().setAnnotationStyles("ann", {{"colorHighlighted", QVariant()}}); },
         AnnotationStyleState::Highlighted, ToolMode::Active, "rgb(255, 255, 0)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this a colorActive default set by one row would still answer in the next. SetUp
        // is not run again, so saved remains the state from the start of the test.
        TearDown();
        row.setup();
        EXPECT_EQ(lookup("color", full, row.state, row.mode), row.expected);
    }
}

// Within the viewport and tool group levels the map for the named tool comes before the global
// map. A row that expects "1" has found nothing on the upper levels and got the built-in
// lineWidth.
TEST_F(ToolStyles, LevelOrderAnnotationViewportToolGroupDefault)
{
    struct Row {
        const char* name;
        std::function<void()> setup;
        StyleSpecifier specifier;
        QVariant expected;
    };
    // In the braces of a config the first map is global and the second is keyed by tool name.
    auto viewport = [](ToolStyleConfig c) { config::toolStyle().setViewportToolStyles("vp", c); };
    auto toolGroup = [](ToolStyleConfig c) { config::toolStyle().setToolGroupToolStyles("tg", c); };
    const StyleSpecifier s{"ann", "vp", "tg", "Length"};
    const std::vector<Row> rows{
        {"annotation first",
         [&] {
             config::toolStyle().setAnnotationStyles("ann", {{"lineWidth", "9"}});
             viewport({{{"lineWidth", "5"}}, {}});
         },
         s, "9"},
        {"viewport tool-specific before viewport global",
         [&] { viewport({{{"lineWidth", "5"}}, {{"Length", {{"lineWidth", "7"}}}}}); }, s, "7"},
        {"viewport tool map without the key falls to viewport global",
         [&] {
             // The Length map holds only color, so lineWidth comes from the viewport's global map,
             // 5. The tool group's 3 is not reached, since one level is used up before the next is
             // asked.
             viewport({{{"lineWidth", "5"}}, {{"Length", {{"color", "x"}}}}});
             toolGroup({{{"lineWidth", "3"}}, {}});
         },
         s, "5"},
        {"empty viewport config lets tool group answer",
         [&] {
             viewport({});
             toolGroup({{}, {{"Length", {{"lineWidth", "3"}}}}});
         },
         s, "3"},
        {"another tool's map is ignored", [&] { toolGroup({{}, {{"Angle", {{"lineWidth", "3"}}}}}); }, s, "1"},
        {"empty ids skip their levels",
         [&] {
             // Both values are stored, but the specifier of this row has empty annotation and
             // viewport ids, so neither may be found.
             config::toolStyle().setAnnotationStyles("ann", {{"lineWidth", "9"}});
             viewport({{{"lineWidth", "5"}}, {}});
         },
         StyleSpecifier{"", "", "tg", "Length"}, "1"},
        {"empty tool name uses only global maps",
         [&] { viewport({{}, {{"", {{"lineWidth", "8"}}}, {"Length", {{"lineWidth", "7"}}}}}); },
         StyleSpecifier{"", "vp", "", ""}, "1"},
        {"lineDash is a found empty string", [] {}, s, QString("")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        row.setup();
        // The row's name chooses the property: one starting with "lineDash" reads lineDash, so
        // renaming that row would change what it tests.
        const QString key = QString(row.name).startsWith("lineDash") ? "lineDash" : "lineWidth";
        const QVariant value = config::toolStyle().getStyleProperty(key, row.specifier);
        // Tells a found empty string, as for lineDash, from a key that was not found.
        EXPECT_TRUE(value.isValid());
        EXPECT_EQ(value, row.expected);
    }
}

TEST_F(ToolStyles, MissingKeysAndEmptyIdsAndWholeReplacement)
{
    EXPECT_FALSE(config::toolStyle().getStyleProperty("noSuchKey", full).isValid());
    EXPECT_FALSE(lookup("noSuchKey", full, AnnotationStyleState::Selected, ToolMode::Active).isValid());

    // At the annotation level a key that is present ends the search even when its value is
    // invalid, so the default color is not used.
    config::toolStyle().setAnnotationStyles("ann", {{"color", QVariant()}});
    EXPECT_FALSE(config::toolStyle().getStyleProperty("color", full).isValid()); // stored invalid value is yielded
    EXPECT_EQ(lookup("color", full, AnnotationStyleState::Default, ToolMode::Disabled), QVariant()); // no fallback for the plain key

    // Writes under an empty id are dropped, which fits the lookup, where an empty id skips its
    // level.
    config::toolStyle().setViewportToolStyles("", {{{"color", "x"}}, {}});
    config::toolStyle().setToolGroupToolStyles("", {{{"color", "x"}}, {}});
    config::toolStyle().setAnnotationStyles("", {{"color", "x"}});
    EXPECT_TRUE(config::toolStyle().getViewportToolStyles("").global.isEmpty());
    EXPECT_TRUE(config::toolStyle().getAnnotationToolStyles("").isEmpty());

    config::toolStyle().setToolGroupToolStyles("tg", {{{"color", "first"}}, {}});
    // The second call replaces the first config and does not merge with it, so color is gone.
    config::toolStyle().setToolGroupToolStyles("tg", {{{"lineWidth", "2"}}, {}});
    EXPECT_FALSE(config::toolStyle().getToolGroupToolStyles("tg").global.contains("color"));

    // The built-in entries vanish with this call, lineWidth among them; TearDown brings them back.
    config::toolStyle().setDefaultToolStyles({{{"color", "only"}}, {}});
    EXPECT_FALSE(config::toolStyle().getStyleProperty("lineWidth", StyleSpecifier{}).isValid());
    EXPECT_EQ(config::toolStyle().getStyleProperty("color", StyleSpecifier{}), QVariant("only"));
}
