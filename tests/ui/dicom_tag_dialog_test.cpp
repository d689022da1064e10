/*
 * Tests the DICOM tag dialog on small hand-built trees: filtering by search text, the expansion
 * triangles, and the display of values with markup, many lines or great length. The search helper
 * types into the field, then stops the delay timer and applies the filter itself, so no test waits
 * for the pause in typing. A value appears in up to three places, the cell, the tool tip and the
 * view below the tree; the tests check what each may shorten and what it must keep whole.
 */
#include "ui/standalone_dicom_tag_dialog.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QDir>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QTreeWidget>

using app::standalone::ui::StandaloneDicomTagDialog;
using app::standalone::ui::StandaloneDicomTagItem;

namespace {

// Builds a row without children; the empty last member is the child list.
StandaloneDicomTagItem leaf(const char* tag, const char* keyword, const char* vr, const char* value)
{
    return {QString::fromLatin1(tag), QString::fromLatin1(keyword), QString::fromLatin1(vr),
            QString::fromLatin1(value), {}};
}

// PatientName, a sequence whose item holds a match and a non-match, and an unrelated row.
QList<StandaloneDicomTagItem> sampleTree()
{
    // An item row has no keyword or VR: its name stands in the tag column and the count in the
    // value column. The tree is thus three levels deep, sequence, item and leaves, so a match in a
    // leaf has to keep two ancestors visible.
    StandaloneDicomTagItem item{QStringLiteral("Item 1"), {}, {}, QStringLiteral("2 tags"),
                                {leaf("(0008,1150)", "ReferencedSOPClassUID", "UI", "1.2.840.10008.5.1.4.1.1.2"),
                                 leaf("(0008,1155)", "ReferencedSOPInstanceUID", "UI", "9.8.7")}};
    StandaloneDicomTagItem sequence{QStringLiteral("(0008,1140)"), QStringLiteral("ReferencedImageSequence"),
                                    QStringLiteral("SQ"), QStringLiteral("Sequence (1 item)"), {item}};
    return {leaf("(0010,0010)", "PatientName", "PN", "Doe^Jane"), sequence,
            leaf("(0028,0010)", "Rows", "US", "512")};
}

QTreeWidgetItem* top(StandaloneDicomTagDialog& dialog, int i) { return dialog.tree()->topLevelItem(i); }

// A match is marked by its text colour, and column 0 is read as the sign for the row.
bool highlighted(const QTreeWidgetItem* item)
{
    return item->foreground(0).color() == QColor::fromString("#20D7E5");
}

void search(StandaloneDicomTagDialog& dialog, const QString& text)
{
    // Setting a text equal to the present one emits no textChanged, so the timer is expected to
    // run only when the text differs. The empty search on a new dialog is such a case.
    const bool changes = dialog.searchField()->text() != text;
    dialog.searchField()->setText(text);
    if (changes)
        EXPECT_TRUE(dialog.filterDelayTimer()->isActive()) << "the filter waits for a pause in typing";
    // Stopping the timer keeps the filter from running a second time later, after the test has
    // made its checks.
    dialog.filterDelayTimer()->stop();
    dialog.applyFilter();
}

// One search and the state it should leave. The arrays of three follow the rows of sampleTree():
// patient name, sequence, rows.
struct FilterCase {
    const char* search;
    // Per top-level row: visible, highlighted.
    std::array<bool, 3> visible;
    std::array<bool, 3> highlight;
    bool sequenceExpanded;
    // The two leaves under "Item 1", in order: the class UID, then the instance UID.
    bool itemChildVisible[2];
    bool emptyShown;
};

TEST(DicomTagDialog, SearchFiltersHighlightsAndExpands)
{
    // "0010" is found in the tags (0010,0010) and (0028,0010) but nowhere in the sequence.
    // "patientname" shows that case is ignored, and "  9.8.7  " that outer spaces are. That value
    // sits in the second leaf, so the sequence stays visible and opens without a highlight, and
    // the first leaf is hidden. "1140" matches the sequence itself, which is highlighted but stays
    // closed, with its leaves hidden because neither matches.
    const std::vector<FilterCase> cases = {
        {"", {true, true, true}, {false, false, false}, false, {true, true}, false},
        {"0010", {true, false, true}, {true, false, true}, false, {false, false}, false},
        {"patientname", {true, false, false}, {true, false, false}, false, {false, false}, false},
        {"  9.8.7  ", {false, true, false}, {false, false, false}, true, {false, true}, false},
        {"1140", {false, true, false}, {false, true, false}, false, {false, false}, false},
        {"no such text", {false, false, false}, {false, false, false}, false, {false, false}, true},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.search);
        // A new dialog for each case, so that no expansion or hidden row is carried over from the
        // search before.
        StandaloneDicomTagDialog dialog(sampleTree(), nullptr);
        dialog.show();
        search(dialog, QString::fromLatin1(c.search));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(!top(dialog, i)->isHidden(), c.visible[i]) << "row " << i;
            EXPECT_EQ(highlighted(top(dialog, i)), c.highlight[i]) << "row " << i;
        }
        QTreeWidgetItem* sequence = top(dialog, 1);
        EXPECT_EQ(sequence->isExpanded(), c.sequenceExpanded);
        QTreeWidgetItem* item = sequence->child(0);
        if (c.sequenceExpanded) {
            EXPECT_TRUE(item->isExpanded());
            EXPECT_FALSE(highlighted(item)) << "an ancestor kept for a match stays in the default colour";
        }
        // isHidden() is the row's own flag and ignores closed ancestors. That is why both leaves
        // count as visible for the empty search although the sequence is collapsed.
        for (int k = 0; k < 2; ++k)
            EXPECT_EQ(!item->child(k)->isHidden(), c.itemChildVisible[k]) << "item child " << k;
        // The empty text and the tree take turns. isVisible() is true only inside a shown window,
        // which is why show() is called before the search.
        EXPECT_EQ(dialog.emptyTextLabel()->isVisible(), c.emptyShown);
        EXPECT_EQ(dialog.tree()->isVisible(), !c.emptyShown);
    }
}

TEST(DicomTagDialog, ClearingTheSearchCollapsesEverything)
{
    StandaloneDicomTagDialog dialog(sampleTree(), nullptr);
    dialog.show();
    search(dialog, QStringLiteral("9.8.7"));
    ASSERT_TRUE(top(dialog, 1)->isExpanded());
    // Runs on the same dialog as the first search, so there is an open sequence to close and there
    // are hidden rows to bring back.
    search(dialog, QString());
    EXPECT_FALSE(top(dialog, 1)->isExpanded());
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(top(dialog, i)->isHidden());
}

TEST(DicomTagDialog, TrianglesFollowExpansionAndOnlyParentsHaveOne)
{
    StandaloneDicomTagDialog dialog(sampleTree(), nullptr);
    dialog.show();
    QTreeWidgetItem* sequence = top(dialog, 1);
    EXPECT_TRUE(top(dialog, 0)->icon(0).isNull());
    // Both states are rendered at 12 by 12, so the images can be compared whole and the pixel
    // positions below stay fixed.
    const QImage collapsed = sequence->icon(0).pixmap(12, 12).toImage();
    ASSERT_FALSE(collapsed.isNull());
    sequence->setExpanded(true);
    const QImage expanded = sequence->icon(0).pixmap(12, 12).toImage();
    EXPECT_NE(collapsed, expanded);
    // Pointing down: the accent colour at the top middle, pointing right: grey at the left middle.
    EXPECT_EQ(QColor(expanded.pixel(6, 5)).name(), QStringLiteral("#20d7e5"));
    EXPECT_EQ(QColor(collapsed.pixel(5, 6)).name(), QStringLiteral("#8d98a8"));
    // Collapsing must bring back exactly the first image, which shows that the icon is switched in
    // both directions.
    sequence->setExpanded(false);
    EXPECT_EQ(sequence->icon(0).pixmap(12, 12).toImage(), collapsed);
}

TEST(DicomTagDialog, ValuesWithMarkupStayLiteral)
{
    QList<StandaloneDicomTagItem> items{leaf("(0008,103E)", "SeriesDescription", "LO", "<img src=\"x.png\"><b>x")};
    StandaloneDicomTagDialog dialog(items, nullptr);
    QTreeWidgetItem* row = top(dialog, 0);
    EXPECT_EQ(row->text(3), QStringLiteral("<img src=\"x.png\"><b>x"));
    // Qt shows a tool tip as rich text when it looks like HTML, so the value has to be escaped
    // there: "<img" becomes "&lt;img". The cell keeps the raw characters.
    const QString tip = row->data(3, Qt::ToolTipRole).toString();
    EXPECT_FALSE(tip.contains(QLatin1String("<img"))) << tip.toStdString();
    EXPECT_TRUE(tip.contains(QLatin1String("&lt;img")));
}

// A 64 KB name and a text of several lines: the cell shows each on one line (the name cut, the
// lines joined by an arrow), the value view below the tree every line and every character of the
// selected row, the tool tip the lines (a long value cut), and the search finds text past the
// cell's cut and on any line.
TEST(DicomTagDialog, LongAndMultiLineValuesAreShownWhole)
{
    // "zz^END" occurs only at the very end, far beyond what the cell shows, so finding it proves
    // that the search reads the whole value.
    const QString longName = QStringLiteral("Name^") + QString(65536 - 10, u'x') + QStringLiteral("zz^END");
    // Holds Windows line ends, an empty line and markup, so a single value covers joining,
    // splitting and escaping.
    const QString lines = QStringLiteral("First line\r\nSecond line\r\n\r\nFourth <b>line</b>");
    QList<StandaloneDicomTagItem> items{{QStringLiteral("(0010,0010)"), QStringLiteral("PatientName"),
                                         QStringLiteral("PN"), longName, {}},
                                        {QStringLiteral("(0010,4000)"), QStringLiteral("PatientComments"),
                                         QStringLiteral("LT"), lines, {}}};
    StandaloneDicomTagDialog dialog(items, nullptr);
    dialog.show();
    QTreeWidgetItem* name = top(dialog, 0);
    QTreeWidgetItem* comments = top(dialog, 1);
    const QRegularExpression lineBreak(QStringLiteral("[\\r\\n\\f\\x{2028}\\x{2029}]"));

    EXPECT_FALSE(name->text(3).contains(lineBreak));
    // The last character of the cut cell is the mark for the cut. Without it, the remainder must
    // be an unchanged beginning of the name.
    EXPECT_TRUE(longName.startsWith(name->text(3).chopped(1)));
    EXPECT_LT(name->text(3).size(), 4096);
    EXPECT_FALSE(name->text(3).contains(QLatin1String("Binary")));
    EXPECT_FALSE(comments->text(3).contains(lineBreak));
    for (const QString& line : {QStringLiteral("First line"), QStringLiteral("Second line"),
                                QStringLiteral("Fourth <b>line</b>")})
        EXPECT_TRUE(comments->text(3).contains(line)) << comments->text(3).toStdString();
    // wholeValue returns the text exactly as given, including the "\r\n" pairs that the cell
    // replaces.
    EXPECT_EQ(StandaloneDicomTagDialog::wholeValue(name), longName);
    EXPECT_EQ(StandaloneDicomTagDialog::wholeValue(comments), lines);

    // The text edit returns its own line ends, so texts are compared line by line. "\r\n" comes
    // first in the pattern so that a pair counts as one break: the sample splits into four lines,
    // the third one empty.
    const auto shownLines = [](const QString& text) { return text.split(QRegularExpression(QStringLiteral("\\r\\n|[\\r\\n\\x{2029}]"))); };
    QPlainTextEdit* view = dialog.wholeValueView();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isReadOnly());
    // Changing the current row is what refills the view below the tree; the test makes no other
    // call for it.
    dialog.tree()->setCurrentItem(comments);
    EXPECT_EQ(shownLines(view->toPlainText()), shownLines(lines));
    dialog.tree()->setCurrentItem(name);
    EXPECT_EQ(view->toPlainText(), longName);
    EXPECT_TRUE(view->isVisible());

    // The tip is HTML, so it is turned back into plain text before its lines are compared with the
    // value.
    const QString commentsTip = QTextDocumentFragment::fromHtml(comments->data(3, Qt::ToolTipRole).toString()).toPlainText();
    EXPECT_EQ(shownLines(commentsTip), shownLines(lines));
    const QString nameTip = name->data(3, Qt::ToolTipRole).toString();
    EXPECT_LT(nameTip.size(), 4096);
    EXPECT_TRUE(longName.startsWith(QTextDocumentFragment::fromHtml(nameTip).toPlainText().chopped(1)));

    // Without the variable the picture goes to a folder under the temporary directory, which
    // mkpath creates when needed.
    QString shots = qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
    if (shots.isEmpty())
        shots = QDir::temp().filePath(QStringLiteral("velmora-screenshots"));
    QDir().mkpath(shots);
    dialog.grab().save(QDir(shots).filePath(QStringLiteral("dicom_tag_dialog_long_values.png")));

    for (const char* typed : {"zz^END", "fourth <b>"}) {
        search(dialog, QString::fromLatin1(typed));
        // QByteArray compares the characters, where comparing two const char pointers would
        // compare addresses. Each text must leave one row and hide the other; "fourth <b>" is on
        // the last line of the comments and differs in case.
        EXPECT_EQ(name->isHidden(), QByteArray(typed) != "zz^END") << typed;
        EXPECT_EQ(comments->isHidden(), QByteArray(typed) == "zz^END") << typed;
    }
}

} // namespace
