/*
 * Checks the text blocks laid over a viewport's corners and edges: how numbers, dates and names
 * become lines, when a line or a whole block hides, and how lines are shortened to a given width
 * or height. The block tests pass data to a block's update and read the labels back through
 * visibleLines. Width limits, inversion and language are set by separate calls that act on the
 * data already stored, so a test can change one of them without a new update. The language belongs
 * to one shared service, so the test that switches it puts English back.
 */
#include "services/language_service.h"
#include "ui/stack_viewport_left_bottom_overlay.h"
#include "ui/stack_viewport_left_top_overlay.h"
#include "ui/stack_viewport_segmentation_overlay.h"
#include "ui/stack_viewport_orientation_overlay.h"
#include "ui/stack_viewport_right_top_overlay.h"
#include "ui/viewport_cell_base.h"
#include "support/corner_lines_check.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QToolButton>

#include <limits>
#include <vector>

namespace {

// Asks isHidden rather than isVisible because most blocks here are never shown on screen:
// isVisible would be false for every label of such a block, while isHidden still tells which lines
// the block itself switched off. Lines come in child order, and the text is the raw label text,
// markup included.
QStringList visibleLines(QWidget& overlay)
{
    QStringList lines;
    for (QLabel* label : overlay.findChildren<QLabel*>())
        if (!label->isHidden())
            lines.append(label->text());
    return lines;
}

// A record that fills all five lines of the block. The modality is padded with spaces so that the
// expected "CT" also proves trimming; tests change single fields of a copy to drop or lengthen one
// line.
StackViewportRightTopOverlayData fullRightTop()
{
    StackViewportRightTopOverlayData data;
    data.modality = QStringLiteral(" CT ");
    data.seriesNumber = 3.0;
    data.seriesDescription = QStringLiteral("Thorax 1.0 B31f with a long description text");
    data.seriesDateTime = QStringLiteral("2024-01-31 09:30:15");
    data.imageNumber = 1;
    data.imageCount = 1;
    data.sliceThickness = 1.25;
    data.sliceLocation = -2.5;
    return data;
}

} // namespace

TEST(OverlayText, FormatNumber)
{
    // Two decimals at most, with trailing zeros removed: 1.004 becomes 1.00 and then "1", and
    // 20.001 becomes "20". Only zeros after the decimal point may go, so 100 has to stay "100".
    const struct {
        double value;
        const char* text;
    } cases[] = {{5, "5"},         {100, "100"},     {0.5, "0.5"},     {1.25, "1.25"}, {-2.5, "-2.5"},
                 {1.004, "1"},     {20.001, "20"},   {0.001, "0"},     {2.9999996, "3"}, {-0.25, "-0.25"},
                 {1e12, "1000000000000"}};
    for (const auto& c : cases)
        EXPECT_EQ(overlay_text::formatNumber(c.value), QString::fromLatin1(c.text)) << c.value;
}

// Values no 64-bit integer holds keep the decimal form instead of wrapping round.
TEST(OverlayText, FormatNumberOutsideTheIntegerRange)
{
    // The limits are tested from both sides. 2^63 is one more than the largest signed 64-bit
    // integer, while doubles just below it are 1024 apart, which makes 9223372036854774784 the
    // nearest value that still fits. -2^63 fits exactly.
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        const char* text;
    } cases[] = {{1e19, "10000000000000000000"},
                 {-1e19, "-10000000000000000000"},
                 {9223372036854775808.0, "9223372036854775808"},
                 {-9223372036854775808.0, "-9223372036854775808"},
                 {9223372036854774784.0, "9223372036854774784"}, // largest double below 2^63
                 {std::numeric_limits<double>::quiet_NaN(), "nan"},
                 {inf, "inf"},
                 {-inf, "-inf"}};
    for (const auto& c : cases)
        EXPECT_EQ(overlay_text::formatNumber(c.value), QString::fromLatin1(c.text)) << c.value;
}

TEST(OverlayText, SeriesDateTime)
{
    // A date is rewritten with dashes only when it is eight digits after trimming, and a time gets
    // colons from six digits, its fraction dropped. Text of another shape is kept as it came, so
    // "2024013" and "0930" are just joined with a space. A time of ".5" has nothing before the
    // point and adds nothing; two blank inputs give no value at all.
    const struct {
        const char* date;
        const char* time;
        std::optional<QString> expected;
    } cases[] = {
        {"20240131", "093015.123", QStringLiteral("2024-01-31 09:30:15")},
        {" 20240131 ", "", QStringLiteral("2024-01-31")},
        {"2024.01.31", "", QStringLiteral("2024.01.31")},
        {"2024013", "0930", QStringLiteral("2024013 0930")},
        {"20240131", ".5", QStringLiteral("2024-01-31")},
        {"", "235959", QStringLiteral("23:59:59")},
        {"  ", " ", std::nullopt},
        {"2024013X", "", QStringLiteral("2024013X")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(overlay_text::seriesDateTime(QString::fromLatin1(c.date), QString::fromLatin1(c.time)), c.expected)
            << c.date << " " << c.time;
}

TEST(StackViewportLeftTopOverlay, LinesFromThePatientRecord)
{
    StackViewportLeftTopOverlay overlay(nullptr);
    EXPECT_TRUE(overlay.isHidden());
    // In a name, a comma follows the family name and spaces join the other components; empty
    // components leave no separator behind, so "^JOHN^^" gives "JOHN". Sex and age share one line,
    // with the slash only when both are there. An age of 44.5 rounds up to 45Y.
    const struct {
        const char* name;
        StackViewportLeftTopOverlayData data;
        QStringList lines;
    } cases[] = {
        {"all", {QStringLiteral("DOE^JOHN"), QStringLiteral(" 123 "), QStringLiteral("M"), 45.0},
         {QStringLiteral("DOE, JOHN"), QStringLiteral("ID: 123"), QStringLiteral("M / 45Y")}},
        // Person names: components separated, never a caret; the three groups of a PN value kept.
        {"all five components", {QStringLiteral("DOE^JOHN^A^DR^JR"), std::nullopt, std::nullopt, std::nullopt},
         {QStringLiteral("DOE, JOHN A DR JR")}},
        {"given name only", {QStringLiteral("^JOHN^^"), std::nullopt, std::nullopt, std::nullopt},
         {QStringLiteral("JOHN")}},
        {"groups", {QString::fromUtf8("Yamada^Tarou=\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E"), std::nullopt,
                    std::nullopt, std::nullopt},
         {QString::fromUtf8("Yamada, Tarou = \xE5\xB1\xB1\xE7\x94\xB0, \xE5\xA4\xAA\xE9\x83\x8E")}},
        {"carets alone", {QStringLiteral("^^^"), std::nullopt, std::nullopt, std::nullopt}, {}},
        {"blank id, rounded age", {QStringLiteral("A"), QStringLiteral("   "), std::nullopt, 44.5},
         {QStringLiteral("A"), QStringLiteral("45Y")}},
        {"age zero dropped", {std::nullopt, std::nullopt, QStringLiteral("F"), 0.0}, {QStringLiteral("F")}},
        {"nothing", {}, {}},
    };
    // One overlay serves all cases, so each also shows that the lines of the case before it are
    // gone. A record that yields no line has to hide the whole block, not leave an empty one.
    for (const auto& c : cases) {
        overlay.update(c.data);
        EXPECT_EQ(visibleLines(overlay), c.lines) << c.name;
        EXPECT_EQ(overlay.isHidden(), c.lines.isEmpty()) << c.name;
    }
}

TEST(StackViewportRightTopOverlay, LinesAccentsAndElision)
{
    StackViewportRightTopOverlay overlay(nullptr);
    overlay.update(fullRightTop());
    const QStringList lines = visibleLines(overlay);
    ASSERT_EQ(lines.size(), 5);
    // Only the series number sits in the accent span; the modality keeps the label's own colour.
    // The accent is written into the text, so inverting the block has to rebuild the text as well
    // as the style sheet.
    EXPECT_EQ(lines[0], QStringLiteral("CT  <span style=\"color:#5ACCE6;\">Se:3</span>"));
    EXPECT_EQ(lines[1], QStringLiteral("Thorax 1.0 B31f with a long description text"));
    EXPECT_EQ(lines[2], QStringLiteral("2024-01-31 09:30:15"));
    EXPECT_EQ(lines[3], QStringLiteral("Im:<span style=\"color:#5ACCE6;\">1</span>/1"));
    EXPECT_EQ(lines[4], QStringLiteral("ST: 1.25  SL: -2.5"));

    overlay.updateMaximumTextWidth(60);
    const QString elided = visibleLines(overlay)[1];
    EXPECT_TRUE(elided.endsWith(QChar(0x2026))) << elided.toStdString();
    // The full description has 44 characters, so fewer than 40 means that text was really cut and
    // not merely followed by the mark.
    EXPECT_LT(elided.size(), 40);
    EXPECT_EQ(visibleLines(overlay)[2], QStringLiteral("2024-01-31 09:30:15")) << "only the description is shortened";
    // A negative width counts as no limit, and the full description returns from the stored data.
    overlay.updateMaximumTextWidth(-5);
    EXPECT_EQ(visibleLines(overlay)[1], QStringLiteral("Thorax 1.0 B31f with a long description text"));

    overlay.updateInverted(true);
    EXPECT_EQ(visibleLines(overlay)[0], QStringLiteral("CT  <span style=\"color:#007C89;\">Se:3</span>"));
    for (QLabel* label : overlay.findChildren<QLabel*>())
        EXPECT_TRUE(label->styleSheet().contains(QStringLiteral("#2A3036")));

    StackViewportRightTopOverlayData noIndex = fullRightTop();
    // Image numbers count from 1, so 0 means no position is known and the "Im:" line goes, leaving
    // four of the five.
    noIndex.imageNumber = 0;
    overlay.update(noIndex);
    EXPECT_EQ(visibleLines(overlay).size(), 4);
    overlay.update({});
    EXPECT_TRUE(overlay.isHidden());
}

// A 64 KB value or one with line breaks is shown on one line that fits the width the cell gives
// its block: elided at the right, measured with the label's own font.
TEST(StackViewportCornerBlocks, LongAndBrokenValuesShowOnOneElidedLine)
{
    const QString longName = QStringLiteral("DOE^") + QString(65536, QLatin1Char('W'));
    const QString brokenDescription = QStringLiteral("Thorax\r\nAbdomen with contrast, portal venous phase");
    constexpr int kWidth = 180;
    // Finds the visible label by the start of its text and checks that one line. The ASSERT below
    // leaves only this lambda, so the test goes on with the next block; the lambda must return
    // void for it to compile.
    const auto checkLine = [&](QWidget& overlay, const char* name, const QString& start) {
        SCOPED_TRACE(name);
        QLabel* shown = nullptr;
        for (QLabel* label : overlay.findChildren<QLabel*>())
            if (!label->isHidden() && label->text().startsWith(start))
                shown = label;
        ASSERT_NE(shown, nullptr);
        const QString text = shown->text();
        EXPECT_FALSE(text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')));
        EXPECT_TRUE(text.endsWith(QChar(0x2026))) << text.left(80).toStdString();
        // Applies the style sheet's font before it is measured; without this the metrics could
        // come from the default font and not match the width used for eliding.
        shown->ensurePolished();
        EXPECT_LE(QFontMetrics(shown->font()).horizontalAdvance(text), kWidth);
        EXPECT_LE(shown->sizeHint().height(), QFontMetrics(shown->font()).lineSpacing() + 2) << "one line high";
        EXPECT_LE(overlay.sizeHint().width(), kWidth + 2);
    };

    StackViewportLeftTopOverlay left(nullptr);
    StackViewportLeftTopOverlayData patient;
    patient.patientName = longName;
    // The two characters CR and LF have to turn into a single space, which is why the line is
    // looked up as "ID: ID 999".
    patient.patientId = QStringLiteral("ID\r\n") + QString(70000, QLatin1Char('9'));
    left.update(patient);
    // The limit is set after the data here, so the block has to shorten lines it has already
    // built.
    left.updateMaximumTextWidth(kWidth);
    checkLine(left, "64 KB name", QStringLiteral("DOE, WWW"));
    checkLine(left, "long ID with a break", QStringLiteral("ID: ID 999"));

    StackViewportRightTopOverlay right(nullptr);
    StackViewportRightTopOverlayData series = fullRightTop();
    series.seriesDescription = brokenDescription;
    right.update(series);
    right.updateMaximumTextWidth(kWidth);
    checkLine(right, "CR/LF description", QStringLiteral("Thorax Abdomen"));
}

TEST(StackViewportOrientationOverlay, MarkersShowTrimmedLettersOrHide)
{
    StackViewportTopOrientationOverlay top(nullptr);
    StackViewportLeftOrientationOverlay left(nullptr);
    top.update({QStringLiteral(" A ")});
    left.update({QStringLiteral("RA")});
    EXPECT_EQ(visibleLines(top), QStringList{QStringLiteral("A")});
    EXPECT_EQ(visibleLines(left), QStringList{QStringLiteral("RA")});
    // The top marker is centred across its width, while the left one keeps to the left edge; both
    // are centred vertically.
    EXPECT_EQ(top.findChild<QLabel*>()->alignment(), Qt::AlignHCenter | Qt::AlignVCenter);
    EXPECT_EQ(left.findChild<QLabel*>()->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    EXPECT_TRUE(top.findChild<QLabel*>()->styleSheet().contains(QStringLiteral("13px")));
    top.update({QStringLiteral("  ")});
    EXPECT_TRUE(top.isHidden());
    left.update({});
    EXPECT_TRUE(left.isHidden());
    EXPECT_TRUE(left.testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST(StackViewportLeftBottomOverlay, StatusLines)
{
    StackViewportLeftBottomOverlay overlay(nullptr);
    // A line needs all of its values. In the third case the window has a centre but no width, the
    // matrix has 0 rows and one spacing is 0.0, so each pair fails and nothing is left to show.
    // Numbers are cut to two decimals as elsewhere: 33.333 gives 33.33% and 0.1234 gives 0.12.
    const struct {
        const char* name;
        StackViewportLeftBottomOverlayData data;
        QStringList lines;
    } cases[] = {
        {"all", {400.0, 40.0, 150.0000001, 512, 256, 0.5, 0.5},
         // 512 rows of 256 columns: columns first, width by height, as the information panel reads.
         {QStringLiteral("WW/WL: 400/40"), QStringLiteral("Zoom: 150%"), QStringLiteral("256 x 512"),
          QStringLiteral("Sp: 0.5 x 0.5 mm")}},
        {"fractions", {399.5, 40.25, 33.333, std::nullopt, std::nullopt, 0.1234, 0.7},
         {QStringLiteral("WW/WL: 399.5/40.25"), QStringLiteral("Zoom: 33.33%"), QStringLiteral("Sp: 0.12 x 0.7 mm")}},
        {"zero matrix and spacing", {std::nullopt, 40.0, std::nullopt, 0, 512, 0.0, 0.5}, {}},
        {"only the zoom", {std::nullopt, std::nullopt, 100.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         {QStringLiteral("Zoom: 100%")}},
    };
    for (const auto& c : cases) {
        overlay.update(c.data);
        EXPECT_EQ(visibleLines(overlay), c.lines) << c.name;
        EXPECT_EQ(overlay.isHidden(), c.lines.isEmpty()) << c.name;
    }
    overlay.updateInverted(true);
    EXPECT_TRUE(overlay.findChild<QLabel*>()->styleSheet().contains(QStringLiteral("#2A3036")));
}

// A picture drawn through the image's own VOI LUT has no window: the line says the file's table is
// drawn, in the language chosen, and follows a change of language.
TEST(StackViewportLeftBottomOverlay, TheWindowLineOfAnImagesOwnTable)
{
    // The service is one instance for the whole process, so the language is set first instead of
    // relying on what an earlier test left behind.
    auto& language = services::LanguageService::instance();
    language.applyConfiguredLanguage(QStringLiteral("en"));
    StackViewportLeftBottomOverlay overlay(nullptr);
    StackViewportLeftBottomOverlayData data;
    data.windowWidth = 4096.0; // the table's input span, which names no window
    data.windowCenter = 2048.0;
    data.zoomPercent = 100.0;
    data.imageVoiLut = true;
    overlay.update(data);
    EXPECT_EQ(visibleLines(overlay),
              (QStringList{QStringLiteral("VOI LUT: the file's own table"), QStringLiteral("Zoom: 100%")}));
    language.applyConfiguredLanguage(QStringLiteral("de"));
    // Rebuilds the lines from the stored data in the new language; no new update is needed.
    overlay.refreshTexts();
    EXPECT_EQ(visibleLines(overlay).value(0), QStringLiteral("VOI LUT: Tabelle der Datei"));
    // Puts English back for later tests that compare translated text.
    language.applyConfiguredLanguage(QStringLiteral("en"));
    // Width and centre are unchanged, so this flag alone decides between the table line and the
    // window values.
    data.imageVoiLut = false;
    overlay.update(data);
    EXPECT_EQ(visibleLines(overlay).value(0), QStringLiteral("WW/WL: 4096/2048"));
}

TEST(StackViewportSegmentationOverlay, NameReadoutAndClearButton)
{
    // Declared before the overlay, so the overlay is destroyed first and leaves the host's child
    // list. In the opposite order the host would try to delete an object that lives on the stack.
    QWidget host;
    StackViewportSegmentationOverlay overlay(&host);
    host.show();
    std::vector<bool> hovers;
    int clears = 0;
    overlay.updateClearButtonHoverChangedCallback([&](bool hovered) { hovers.push_back(hovered); });
    auto* clear = overlay.findChild<QToolButton*>();
    ASSERT_NE(clear, nullptr);
    clear->click(); // no callback yet: nothing happens
    overlay.updateClearClickedCallback([&] { ++clears; });

    overlay.update(QStringLiteral("   "));
    EXPECT_TRUE(overlay.isHidden()) << "a blank name is no name";
    overlay.update(QStringLiteral(" Liver "));
    EXPECT_EQ(visibleLines(overlay), QStringList{QStringLiteral("Liver")});
    EXPECT_FALSE(clear->isHidden());
    clear->click();
    EXPECT_EQ(clears, 1);

    overlay.updateReadout(QStringLiteral("X: 3  Y: 4"), QStringLiteral("Value: -1000.00 HU"));
    EXPECT_EQ(visibleLines(overlay).size(), 3);
    // The first flag governs the position text and the second the value text. The name line does
    // not depend on either.
    overlay.updateReadoutVisibility(false, true);
    EXPECT_EQ(visibleLines(overlay), (QStringList{QStringLiteral("Liver"), QStringLiteral("Value: -1000.00 HU")}));

    // Hover is reported once, and reported false again before the button goes.
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(clear, &enter);
    QApplication::sendEvent(clear, &enter);
    // Losing the name takes the clear button away, but the block stays visible because the value
    // line still has text. It hides only when the readout is emptied too.
    overlay.update(QString());
    EXPECT_EQ(hovers, (std::vector<bool>{true, false}));
    EXPECT_TRUE(clear->isHidden());
    EXPECT_EQ(visibleLines(overlay), QStringList{QStringLiteral("Value: -1000.00 HU")});
    // The button reported false when it was hidden, so a late leave event must not add a third
    // entry.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(clear, &leave);
    EXPECT_EQ(hovers.size(), 2u);

    overlay.updateReadout(QString(), QString());
    EXPECT_TRUE(overlay.isHidden());
}

// A block fitted into less room than its lines need: each line stays whole, is elided with its
// mark and keeps its whole text as tool tip, or is hidden and counted on a last line "… +N".
// The cases run one after another on one block, so each also shows that the pass before it
// is undone.
TEST(StackViewportCornerBlocks, LinesThatDoNotFitAreElidedOrCountedNeverDropped)
{
    QWidget cell;
    // Owned by the cell through Qt's parent link.
    auto* block = new StackViewportRightTopOverlay(&cell);
    StackViewportRightTopOverlayData data = fullRightTop();
    data.seriesDateTime = QStringLiteral("2024-01-31 09:30:15.123456");
    data.sliceLocation = -1234.56;
    block->update(data);
    // The lines as a person reads them: no colour markup, and one space where the label text holds
    // two.
    const QStringList whole{QStringLiteral("CT Se:3"), QStringLiteral("Thorax 1.0 B31f with a long description text"),
                            QStringLiteral("2024-01-31 09:30:15.123456"), QStringLiteral("Im:1/1"),
                            QStringLiteral("ST: 1.25 SL: -1234.56")};
    const auto* first = block->findChild<QLabel*>();
    ASSERT_NE(first, nullptr);
    // The height of one label is the unit for all heights below, so the cases do not depend on the
    // font of the machine.
    const int line = first->sizeHint().height();
    // The height of n labels with 2 pixels between neighbours: three lines need three label
    // heights plus 4 pixels.
    const auto linesHigh = [line](int n) { return n * line + (n - 1) * 2; };
    struct Case {
        const char* name;
        int width;      // 0: no limit
        int lines;      // the height, in lines
        int hidden;     // lines counted as hidden
        bool anyElided; // at least one line shortened
    };
    // The counting line takes up a row of its own. With five lines and room for three, two stay
    // and the last row counts 3; with room for four, three stay and it counts 2. A lack of height
    // therefore never hides just one line. A width of 70 alone shortens lines but hides none.
    const Case cases[] = {
        {"room for every line", 0, 10, 0, false},
        {"narrow", 70, 10, 0, true},
        {"room for every line again", 0, 10, 0, false},
        {"narrower than the mark", 3, 10, 4, false},
        {"three lines high", 0, 3, 3, false},
        {"two lines high and narrow", 70, 2, 4, false},
        {"four lines high", 0, 4, 2, false},
        {"five lines high", 0, 5, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        block->updateMaximumTextWidth(c.width);
        overlay_layout::fitLines(block, c.width, linesHigh(c.lines));
        // The first line stays whole where not even the mark fits.
        const velmora::test::CornerLines outcome =
            velmora::test::checkCornerLines(*block, whole, c.width == 3 ? 0 : c.width);
        EXPECT_EQ(outcome.hidden, c.hidden);
        EXPECT_EQ(outcome.elided > 0, c.anyElided);
        // Each of the five lines has to be whole, shortened or counted; one that vanished without
        // being counted would bring the sum below five.
        EXPECT_EQ(outcome.whole + outcome.elided + outcome.hidden, whole.size());
        if (c.width != 3)
            EXPECT_LE(block->sizeHint().height(), linesHigh(c.lines));
    }
}
