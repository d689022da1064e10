#include "ui/standalone_dicom_tag_dialog.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>

using app::standalone::ui::StandaloneDicomTagDialog;
using app::standalone::ui::StandaloneDicomTagItem;

namespace {

StandaloneDicomTagItem leaf(const char* tag, const char* keyword, const char* vr, const char* value)
{
    return {QString::fromLatin1(tag), QString::fromLatin1(keyword), QString::fromLatin1(vr),
            QString::fromLatin1(value), {}};
}

// PatientName, a sequence whose item holds a match and a non-match, and an unrelated row.
QList<StandaloneDicomTagItem> sampleTree()
{
    StandaloneDicomTagItem item{QStringLiteral("Item 1"), {}, {}, QStringLiteral("2 tags"),
                                {leaf("(0008,1150)", "ReferencedSOPClassUID", "UI", "1.2.840.10008.5.1.4.1.1.2"),
                                 leaf("(0008,1155)", "ReferencedSOPInstanceUID", "UI", "9.8.7")}};
    StandaloneDicomTagItem sequence{QStringLiteral("(0008,1140)"), QStringLiteral("ReferencedImageSequence"),
                                    QStringLiteral("SQ"), QStringLiteral("Sequence (1 item)"), {item}};
    return {leaf("(0010,0010)", "PatientName", "PN", "Doe^Jane"), sequence,
            leaf("(0028,0010)", "Rows", "US", "512")};
}

QTreeWidgetItem* top(StandaloneDicomTagDialog& dialog, int i) { return dialog.tree()->topLevelItem(i); }

bool highlighted(const QTreeWidgetItem* item)
{
    return item->foreground(0).color() == QColor::fromString("#20D7E5");
}

void search(StandaloneDicomTagDialog& dialog, const QString& text)
{
    const bool changes = dialog.searchField()->text() != text;
    dialog.searchField()->setText(text);
    if (changes)
        EXPECT_TRUE(dialog.filterDelayTimer()->isActive()) << "the filter waits for a pause in typing";
    dialog.filterDelayTimer()->stop();
    dialog.applyFilter();
}

struct FilterCase {
    const char* search;
    // Per top-level row: visible, highlighted.
    std::array<bool, 3> visible;
    std::array<bool, 3> highlight;
    bool sequenceExpanded;
    bool itemChildVisible[2];
    bool emptyShown;
};

TEST(DicomTagDialog, SearchFiltersHighlightsAndExpands)
{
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
        for (int k = 0; k < 2; ++k)
            EXPECT_EQ(!item->child(k)->isHidden(), c.itemChildVisible[k]) << "item child " << k;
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
    const QImage collapsed = sequence->icon(0).pixmap(12, 12).toImage();
    ASSERT_FALSE(collapsed.isNull());
    sequence->setExpanded(true);
    const QImage expanded = sequence->icon(0).pixmap(12, 12).toImage();
    EXPECT_NE(collapsed, expanded);
    // Pointing down: the accent colour at the top middle, pointing right: grey at the left middle.
    EXPECT_EQ(QColor(expanded.pixel(6, 5)).name(), QStringLiteral("#20d7e5"));
    EXPECT_EQ(QColor(collapsed.pixel(5, 6)).name(), QStringLiteral("#8d98a8"));
    sequence->setExpanded(false);
    EXPECT_EQ(sequence->icon(0).pixmap(12, 12).toImage(), collapsed);
}

TEST(DicomTagDialog, ValuesWithMarkupStayLiteral)
{
    QList<StandaloneDicomTagItem> items{leaf("(0008,103E)", "SeriesDescription", "LO", "<img src=\"x.png\"><b>x")};
    StandaloneDicomTagDialog dialog(items, nullptr);
    QTreeWidgetItem* row = top(dialog, 0);
    EXPECT_EQ(row->text(3), QStringLiteral("<img src=\"x.png\"><b>x"));
    const QString tip = row->data(3, Qt::ToolTipRole).toString();
    EXPECT_FALSE(tip.contains(QLatin1String("<img"))) << tip.toStdString();
    EXPECT_TRUE(tip.contains(QLatin1String("&lt;img")));
}

} // namespace
