// The measurement panel and its cards, offscreen: what a new list keeps, moves, updates in place or
// rebuilds; the note editor across updates and selections; clicks; the display values; outside text
// as text; and a picture of the panel.

#include "shown_text.h"

#include "services/language_service.h"
#include "ui/standalone_measurement_panel_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

using standalone::services::models::MeasurementListData;
using standalone::services::models::MeasurementRecord;

namespace {

MeasurementRecord lengthRecord(const QString& id, double length = 12.3456)
{
    MeasurementRecord record;
    record.id = id;
    record.annotationData.toolName = "Length";
    record.annotationData.cachedStat.length = length;
    record.annotationData.cachedStat.unit = "mm";
    record.instanceData.seriesNumber = 2;
    record.instanceData.instanceNumber = 14;
    record.instanceData.seriesDescription = "Axial 1.0";
    return record;
}

// Wraps the records in a fresh list whose other fields, such as the loading flag, keep their
// defaults. Two calls with equal records give equal but separate lists, which is how the tests
// offer the panel an unchanged list.
MeasurementListData listOf(std::initializer_list<MeasurementRecord> records)
{
    MeasurementListData list;
    list.records = records;
    return list;
}

// A widget handed to deleteLater() stays a child of its parent until the DeferredDelete event is
// delivered, and processEvents() alone may leave that event waiting. Sending it explicitly keeps
// findChild() from finding widgets already on their way out; the second call then runs what is
// still queued, such as layout requests.
void flushDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// One line of a card's value grid as the user reads it. A card without values has a single row
// with only the key filled, for example {"No value", "", ""}.
struct Row {
    QString key;
    QString number;
    QString unit; // empty when the unit label is hidden
};

// The panel reads its texts at construction, so the language is set before it is built.
struct EnglishTexts {
    EnglishTexts() { services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en")); }
};

// Keeps one shown panel per test and records what its callbacks report in three lists, so a test
// can check both that a report came and that no other did.
class MeasurementPanelTest : public ::testing::Test {
protected:
    // The callbacks are set before any list is given, so no report can be missed. The height of
    // 700 matters to the scrolling test, which needs twelve cards to overflow the panel by more
    // than 200 pixels.
    MeasurementPanelTest()
    {
        panel.resize(288, 700);
        panel.updateNoteChangedCallback([this](const QString& id, const QString& note) { notes.append({id, note}); });
        panel.updateMeasurementSelectedCallback([this](const QString& id) { selections.append(id); });
        panel.updateMeasurementDeleteRequestedCallback([this](const QString& id) { deletions.append(id); });
        panel.show();
    }

    // Cards in the order the layout shows them.
    QList<QWidget*> cards() const
    {
        // Reads the layout instead of calling findChildren(), because the order of child objects
        // need not be the order on screen. Layout items that hold no widget, such as stretches,
        // give null and are skipped.
        QList<QWidget*> result;
        auto* content = panel.findChild<QScrollArea*>()->widget();
        for (int i = 0; i < content->layout()->count(); ++i) {
            QWidget* widget = content->layout()->itemAt(i)->widget();
            if (widget && widget->objectName() == QLatin1String("measurementCard"))
                result.append(widget);
        }
        return result;
    }
    // Counts on one item per grid row, in column 0, so that count() is also the number of rows. If
    // the grid gains a second column, the loop would run past the last row and itemAtPosition()
    // would return null.
    static QList<Row> rows(QWidget* card)
    {
        QList<Row> result;
        auto* grid = qobject_cast<QGridLayout*>(card->findChild<QWidget*>("measurementValuesGrid")->layout());
        for (int i = 0; i < grid->count(); ++i) {
            QWidget* pill = grid->itemAtPosition(i, 0)->widget();
            // Something other than a pill in the grid is a plain label such as "No value"; its
            // text becomes the key, and number and unit stay empty.
            if (pill->objectName() != QLatin1String("measurementValuePill")) {
                result.append({qobject_cast<QLabel*>(pill)->text(), {}, {}});
                continue;
            }
            // The unit label exists in the pill even when there is no unit, so its visibility
            // decides. isVisibleTo(card) asks only about the levels up to the card and does not
            // depend on whether the window itself is shown.
            auto* unit = pill->findChild<QLabel*>("measurementValueUnitLabel");
            result.append({pill->findChild<QLabel*>("measurementValueKeyLabel")->text(),
                           pill->findChild<QLabel*>("measurementValuePrimaryLabel")->text(),
                           unit->isVisibleTo(card) ? unit->text() : QString()});
        }
        return result;
    }
    static QTextEdit* editor(QWidget* card) { return card->findChild<QTextEdit*>("measurementNoteEdit"); }
    // Opens the editor through its button, as a user would, so a click on it also reports a
    // selection. The old text is selected first so that the typed keys replace it. Nothing is
    // confirmed: the note stays a draft until the test clicks confirm or cancel.
    static void startEditing(QWidget* card, const QString& text)
    {
        QTest::mouseClick(card->findChild<QToolButton*>("measurementNoteEditButton"), Qt::LeftButton);
        editor(card)->selectAll();
        QTest::keyClicks(editor(card), text);
    }

    // Must stay declared before the panel: members are constructed in this order, and the language
    // service is a shared instance that may still hold the language of an earlier test.
    EnglishTexts english;
    StandaloneMeasurementPanelView panel;
    QList<std::pair<QString, QString>> notes;
    QStringList selections;
    QStringList deletions;
};

// Lets EXPECT_EQ compare whole QList<Row> values, so a wrong count, order, number or unit fails in
// one check.
bool operator==(const Row& a, const Row& b)
{
    return a.key == b.key && a.number == b.number && a.unit == b.unit;
}
// GoogleTest finds this by argument lookup and uses it for rows inside a list too. A failure then
// reads {Length|12.35|mm} instead of raw bytes.
void PrintTo(const Row& row, std::ostream* os)
{
    *os << "{" << row.key.toStdString() << "|" << row.number.toStdString() << "|" << row.unit.toStdString() << "}";
}

TEST_F(MeasurementPanelTest, EmptyAndLoadingStates)
{
    auto* empty = panel.findChild<QLabel*>("measurementEmptyStateLabel");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text(), QStringLiteral("No measurements"));
    EXPECT_EQ(empty->height(), 36);

    // This list has no records either, so only the loading flag separates it from the empty state:
    // the "No measurements" text must not appear while the answer is still unknown.
    MeasurementListData loading;
    loading.loading = true;
    panel.updateMeasurements(loading);
    flushDeletes();
    EXPECT_FALSE(panel.findChild<QLabel*>("measurementEmptyStateLabel"));
    EXPECT_TRUE(cards().isEmpty());
}

// Compares widget pointers, not contents: a card rebuilt with the same text would still fail. This
// matters because a rebuild would lose focus, cursor and typed text.
TEST_F(MeasurementPanelTest, IdenticalListOrNoteOnlyChangeKeepsEveryWidget)
{
    panel.updateMeasurements(listOf({lengthRecord("a"), lengthRecord("b", 3)}));
    flushDeletes();
    const QList<QWidget*> before = cards();
    ASSERT_EQ(before.size(), 2);
    const QList<QWidget*> pills = before[0]->findChildren<QWidget*>("measurementValuePill");
    EXPECT_EQ(rows(before[0]), (QList<Row>{{"Length", "12.35", "mm"}}));

    // Two updates in a row must leave the widgets alone: first an equal list, then one where only
    // the note and its time differ.
    panel.updateMeasurements(listOf({lengthRecord("a"), lengthRecord("b", 3)}));
    auto noted = lengthRecord("a");
    noted.note = "only the note";
    noted.updatedAt = QDateTime::currentDateTime();
    panel.updateMeasurements(listOf({noted, lengthRecord("b", 3)}));
    flushDeletes();
    EXPECT_EQ(cards(), before);
    EXPECT_EQ(before[0]->findChildren<QWidget*>("measurementValuePill"), pills);

    // The selected flag alone restyles the card in place.
    noted.selected = true;
    panel.updateMeasurements(listOf({noted, lengthRecord("b", 3)}));
    flushDeletes();
    EXPECT_EQ(cards(), before);
    // The selection is visible twice on the card, as a property and as the border colour in its
    // style sheet. The picture test further down looks for the same colour in the painted pixels.
    EXPECT_TRUE(before[0]->property("measurementRecordSelected").toBool());
    EXPECT_TRUE(before[0]->styleSheet().contains("#20D7E5"));
}

TEST_F(MeasurementPanelTest, ValueChangeWhileTypingKeepsTheEditorAndChangesOnlyTheValues)
{
    auto record = lengthRecord("a");
    record.selected = true;
    panel.updateMeasurements(listOf({record}));
    QWidget* card = cards().first();
    startEditing(card, "typed text");
    ASSERT_TRUE(editor(card)->property("measurementNoteEditing").toBool());
    auto* primary = card->findChild<QLabel*>("measurementValuePrimaryLabel");

    // The length row exists before and after, only its number goes from 12.35 to 20.00, so the
    // very same label must carry the new text while the open editor keeps its draft.
    record.annotationData.cachedStat.length = 20.0;
    panel.updateMeasurements(listOf({record}));
    flushDeletes();
    ASSERT_EQ(cards().first(), card);
    EXPECT_EQ(card->findChild<QLabel*>("measurementValuePrimaryLabel"), primary);
    EXPECT_EQ(primary->text(), QStringLiteral("20.00"));
    EXPECT_TRUE(editor(card)->property("measurementNoteEditing").toBool());
    EXPECT_EQ(editor(card)->toPlainText(), QStringLiteral("typed text"));

    // A different number of rows replaces the grid, still without touching the note.
    record.annotationData.cachedStat.length.reset();
    panel.updateMeasurements(listOf({record}));
    flushDeletes();
    EXPECT_EQ(rows(card), (QList<Row>{{"No value", {}, {}}}));
    EXPECT_EQ(editor(card)->toPlainText(), QStringLiteral("typed text"));
    // None of the updates may pass the draft off as a confirmed note; only the confirm button
    // reports one.
    EXPECT_TRUE(notes.isEmpty());
}

// The series description is among the texts that are not updated in place, so changing it gives a
// new card. The draft and the editing state have to move from the old card to the new one, or an
// update arriving while the user types would wipe the text.
TEST_F(MeasurementPanelTest, StaticChangeRebuildsTheCardWithTheTypedText)
{
    auto record = lengthRecord("a");
    record.selected = true;
    panel.updateMeasurements(listOf({record}));
    // After the flush below this pointer may only be compared, not followed, since the old card is
    // deleted by then.
    QWidget* old = cards().first();
    startEditing(old, "half a note");
    record.instanceData.seriesDescription = "Renamed series";
    panel.updateMeasurements(listOf({record}));
    flushDeletes();
    ASSERT_EQ(cards().size(), 1);
    QWidget* card = cards().first();
    EXPECT_NE(card, old);
    EXPECT_TRUE(editor(card)->property("measurementNoteEditing").toBool());
    EXPECT_EQ(editor(card)->toPlainText(), QStringLiteral("half a note"));
    // Confirming on the new card shows that its buttons are connected for the same record. The
    // exact list of one entry also shows that the rebuild itself reported no note.
    QTest::mouseClick(card->findChild<QPushButton*>("measurementNoteConfirmButton"), Qt::LeftButton);
    EXPECT_EQ(notes, (QList<std::pair<QString, QString>>{{"a", "half a note"}}));
}

// A measurement the library cannot keep says so on its card at once, in the language in use; the
// line goes when the measurement can be kept after all.
TEST_F(MeasurementPanelTest, ACardOfAMeasurementThatCannotBeKeptSaysSo)
{
    // Returns null when the card has no such line. The line is absent, not hidden, on cards that
    // can be kept, so the tests check the pointer.
    const auto line = [](QWidget* card) { return card->findChild<QLabel*>("measurementNotStoredLabel"); };
    auto lost = lengthRecord("lost");
    lost.unstorable = true;
    // Collects the wording of each language in a set, where equal texts fall together. Two
    // languages sharing a text would leave fewer than the expected 9; a further language raises
    // that number.
    QSet<QString> texts;
    for (const auto& option : services::LanguageService::languageOptions()) {
        if (option.code == QLatin1String("auto"))
            continue;
        SCOPED_TRACE(option.code.toStdString());
        services::LanguageService::instance().applyConfiguredLanguage(option.code);
        // Built anew for each language, because the panel reads its texts at construction.
        StandaloneMeasurementPanelView view;
        view.resize(288, 700);
        view.show();
        view.updateMeasurements(listOf({lost, lengthRecord("kept")}));
        QList<QWidget*> shown = view.findChildren<QWidget*>("measurementCard");
        ASSERT_EQ(shown.size(), 2);
        for (QWidget* card : shown) {
            // The signature begins with the record's id, which tells the two cards apart without
            // relying on the order of findChildren(). The other id must therefore not begin with
            // "lost".
            const bool isLost = card->property("measurementCardStaticSignature").toString().startsWith("lost");
            QLabel* label = line(card);
            ASSERT_EQ(label != nullptr, isLost);
            if (!label)
                continue;
            EXPECT_TRUE(label->isVisibleTo(card));
            EXPECT_EQ(label->text(), services::LanguageService::instance().text("right.measurement.notStored"));
            // If the lookup handed back the bare key for a missing row, both sides of the check
            // above would be equal and it would pass; this comparison catches that case.
            EXPECT_NE(label->text(), QStringLiteral("right.measurement.notStored")) << "a row of the table";
            texts.insert(label->text());
        }
    }
    EXPECT_EQ(texts.size(), 9) << "each language its own words";
    // The loop leaves the shared service in the last language tried, while the fixture's panel is
    // checked against the English sentence next.
    services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en"));

    panel.updateMeasurements(listOf({lost}));
    ASSERT_TRUE(line(cards().first()));
    EXPECT_EQ(line(cards().first())->text(),
              QStringLiteral("Not saved: this measurement belongs to no image and is lost when the program closes."));
    // The same record, now storable, must lose the line on the next update. The flush comes before
    // the check so that a line still waiting for deletion is not found.
    lost.unstorable = false;
    panel.updateMeasurements(listOf({lost}));
    flushDeletes();
    ASSERT_EQ(cards().size(), 1);
    EXPECT_FALSE(line(cards().first()));
}

TEST_F(MeasurementPanelTest, NewHeadScrollsToTopOtherUpdatesKeepThePosition)
{
    MeasurementListData list;
    for (int i = 0; i < 12; ++i)
        list.records.append(lengthRecord(QStringLiteral("r%1").arg(i), i));
    panel.updateMeasurements(list);
    QCoreApplication::processEvents();
    QScrollBar* bar = panel.findChild<QScrollArea*>()->verticalScrollBar();
    // A precondition, not the subject of the test: a scroll bar clamps its value to the maximum,
    // so with less room the 200 set below would silently become a smaller number. The long message
    // gives the heights needed to see why the content was too short.
    ASSERT_GT(bar->maximum(), 200) << panel.findChild<QScrollArea*>()->widget()->height() << " "
                                    << panel.findChild<QScrollArea*>()->viewport()->height() << " " << cards().size() << " min "
                                    << panel.findChild<QScrollArea*>()->widget()->minimumSizeHint().height() << " card "
                                    << cards().first()->height() << " " << cards().first()->sizeHint().height();
    bar->setValue(200);

    // Changes one value and removes a card, but r0 stays first. The list drops from 12 to 11 cards
    // and the position has to remain at 200.
    list.records[5].annotationData.cachedStat.length = 99;
    list.records.removeAt(7);
    panel.updateMeasurements(list);
    QCoreApplication::processEvents();
    flushDeletes();
    EXPECT_EQ(bar->value(), 200);
    EXPECT_EQ(cards().size(), 11);

    // Now the first record has a different id, which is what sends the view to the top. Its length
    // of 1 reads "1.00" and tells it from r0, whose length is 0.
    list.records.prepend(lengthRecord("newest", 1));
    panel.updateMeasurements(list);
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(cards().first()->findChild<QLabel*>("measurementValuePrimaryLabel")->text(), QStringLiteral("1.00"));
}

TEST_F(MeasurementPanelTest, ClicksOnTheCardSelectClicksOnNoteOrButtonsDoNot)
{
    auto record = lengthRecord("a");
    record.note = "a note";
    panel.updateMeasurements(listOf({record}));
    QWidget* card = cards().first();
    // Lets the layout settle first, as the click position below is computed from the card's width.
    QCoreApplication::processEvents();

    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(card->width() - 4, 4));
    // A label does not handle the press itself, so the event goes on to the card, and a click on a
    // value selects just like one on the card's own area.
    QTest::mouseClick(card->findChild<QLabel*>("measurementValueKeyLabel"), Qt::LeftButton);
    EXPECT_EQ(selections, (QStringList{"a", "a"}));
    // Three clicks that must add no selection: the right button, the note text and the delete
    // button. The editor is clicked through its viewport, since that is the widget of a text edit
    // that receives mouse events. Delete reports only its own request.
    QTest::mouseClick(card, Qt::RightButton, {}, QPoint(card->width() - 4, 4));
    QTest::mouseClick(editor(card)->viewport(), Qt::LeftButton);
    QTest::mouseClick(card->findChild<QToolButton*>("measurementDeleteButton"), Qt::LeftButton);
    EXPECT_EQ(selections, (QStringList{"a", "a"}));
    EXPECT_EQ(deletions, (QStringList{"a"}));
    // The edit button selects through its own action.
    QTest::mouseClick(card->findChild<QToolButton*>("measurementNoteEditButton"), Qt::LeftButton);
    EXPECT_EQ(selections, (QStringList{"a", "a", "a"}));
}

TEST_F(MeasurementPanelTest, SelectionMovingAwayDiscardsTheTypedNote)
{
    auto record = lengthRecord("a");
    record.note = "stored";
    record.selected = true;
    panel.updateMeasurements(listOf({record}));
    QWidget* card = cards().first();
    startEditing(card, "  discarded ");
    // Losing the selection ends the editing and puts the stored note back. The card is restyled in
    // place, so the pointer taken earlier stays valid and no flush is needed.
    record.selected = false;
    panel.updateMeasurements(listOf({record}));
    EXPECT_FALSE(editor(card)->property("measurementNoteEditing").toBool());
    EXPECT_EQ(editor(card)->toPlainText(), QStringLiteral("stored"));
    EXPECT_TRUE(notes.isEmpty());

    // Cancel restores, confirm reports the trimmed text even when unchanged.
    startEditing(card, "other");
    QTest::mouseClick(card->findChild<QPushButton*>("measurementNoteCancelButton"), Qt::LeftButton);
    EXPECT_EQ(editor(card)->toPlainText(), QStringLiteral("stored"));
    // Three blanks trim to an empty string, which is still reported: that is how a note gets
    // removed. The single entry expected in the list also shows that the cancel before it reported
    // nothing.
    startEditing(card, "   ");
    QTest::mouseClick(card->findChild<QPushButton*>("measurementNoteConfirmButton"), Qt::LeftButton);
    EXPECT_EQ(notes, (QList<std::pair<QString, QString>>{{"a", ""}}));
    // No new list is sent after the confirm, so the card has to apply the blank note by itself:
    // the editor disappears and the button offers to add a note again.
    EXPECT_FALSE(editor(card)->isVisibleTo(card)) << "a blank note hides the editor";
    EXPECT_EQ(card->findChild<QToolButton*>("measurementNoteEditButton")->toolTip(), QStringLiteral("Add note"));
}

TEST_F(MeasurementPanelTest, DisplayValueTable)
{
    // The rows are the full expected grid in display order, so a value that should not be shown
    // fails the case as much as a missing one.
    struct Case {
        const char* name;
        MeasurementRecord record;
        QList<Row> rows;
    };
    std::vector<Case> cases;
    // Starts from a length record on purpose: it still carries a length of 5 mm, which must not
    // appear beside the angle.
    auto angle = lengthRecord("angle", 5);
    angle.annotationData.toolName = "Angle";
    angle.annotationData.cachedStat.angle = 45;
    cases.push_back({"angle alone", angle, {{"Angle", "45.00", QStringLiteral("\u00B0")}}});
    // With the angle gone, the leftover length must not step in as a substitute; the card says "No
    // value".
    auto angleless = angle;
    angleless.id = "angleless";
    angleless.annotationData.cachedStat.angle.reset();
    cases.push_back({"angle without angle", angleless, {{"No value", {}, {}}}});
    // Has no unit of its own for the width, so 12 is shown in the length's "mm". The next case
    // sets a width unit of "px", which then applies to the short axis alone.
    auto bidirectional = lengthRecord("bidi", 30);
    bidirectional.annotationData.toolName = "Bidirectional";
    bidirectional.annotationData.cachedStat.width = 12;
    cases.push_back({"bidirectional falls back to the length unit", bidirectional,
                     {{"LDi", "30.00", "mm"}, {"SDi", "12.00", "mm"}}});
    auto bidiWidthUnit = bidirectional;
    bidiWidthUnit.id = "bidi2";
    bidiWidthUnit.annotationData.cachedStat.widthUnit = "px";
    cases.push_back({"bidirectional width unit", bidiWidthUnit, {{"LDi", "30.00", "mm"}, {"SDi", "12.00", "px"}}});
    MeasurementRecord region;
    region.id = "region";
    region.annotationData.toolName = "RectangleROI";
    auto& r = region.annotationData.cachedStat;
    r.area = 84.95;
    r.areaUnit = QString::fromUtf8("mm²");
    r.mean = 31.5;
    r.max = 120;
    r.min = -12;
    r.stdDev = 8.25;
    r.modalityUnit = "HU";
    // An angle makes no sense for a region and must give no row, although the record holds one.
    r.angle = 3;
    cases.push_back({"region", region,
                     {{"Area", "84.95", QString::fromUtf8("mm²")},
                      {"Mean", "31.50", "HU"},
                      {"Max", "120.00", "HU"},
                      {"Min", "-12.00", "HU"},
                      {"Std Dev", "8.25", "HU"}}});
    // The radius takes the general unit "mm", the perimeter is set but gets no row, and the mean
    // is shown without a unit: it does not borrow "mm", because only the modality unit applies to
    // it.
    MeasurementRecord circle;
    circle.id = "circle";
    circle.annotationData.toolName = "CircleROI";
    circle.annotationData.cachedStat.radius = 4;
    circle.annotationData.cachedStat.perimeter = 25.1;
    circle.annotationData.cachedStat.unit = "mm";
    circle.annotationData.cachedStat.mean = 7;
    cases.push_back({"circle radius falls back, no perimeter, no unit", circle,
                     {{"Radius", "4.00", "mm"}, {"Mean", "7.00", {}}}});
    MeasurementRecord none;
    none.id = "none";
    none.annotationData.toolName = "ArrowAnnotate";
    cases.push_back({"arrow", none, {{"No value", {}, {}}}});

    // The cases run through one panel, and each has its own id, so a card is not simply the
    // previous case's record with new values. The check for exactly one card shows that the
    // previous one has left the layout.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        panel.updateMeasurements(listOf({c.record}));
        flushDeletes();
        ASSERT_EQ(cards().size(), 1);
        EXPECT_EQ(rows(cards().first()), c.rows);
    }
}

TEST_F(MeasurementPanelTest, TitlesIconsAndOutsideTextAsText)
{
    auto record = lengthRecord("a");
    record.instanceData.seriesDescription = R"(<img src="/etc/hostname"><b>bold</b> series)";
    record.note = "<i>note</i>";
    MeasurementRecord unknown = lengthRecord("b");
    // A tool name the panel does not know is used as the title as it stands, and the card still
    // gets an icon.
    unknown.annotationData.toolName = "MysteryTool";
    unknown.instanceData.seriesDescription.clear();
    panel.updateMeasurements(listOf({record, unknown}));
    const QList<QWidget*> shown = cards();
    ASSERT_EQ(shown.size(), 2);

    EXPECT_EQ(shown[0]->findChild<QLabel*>("measurementTitleLabel")->text(), QStringLiteral("Length"));
    EXPECT_EQ(shown[1]->findChild<QLabel*>("measurementTitleLabel")->text(), QStringLiteral("MysteryTool"));
    // The icons come from icons/: a missing SVG plugin must not pass as icon-less cards.
    EXPECT_FALSE(shown[0]->findChild<QLabel*>("measurementToolIcon")->pixmap().isNull());
    EXPECT_FALSE(shown[1]->findChild<QLabel*>("measurementToolIcon")->pixmap().isNull());
    EXPECT_FALSE(shown[0]->findChild<QToolButton*>("measurementNoteEditButton")->icon().isNull());

    // Text from outside the program must appear letter by letter. Qt labels and tooltips guess
    // whether a string is rich text, so markup like this would otherwise be rendered, with its
    // image tag taken as a file to load.
    const QString description = record.instanceData.seriesDescription;
    EXPECT_EQ(velmora::test::shownToolTip(shown[0]->findChild<QWidget*>("measurementContextRow")),
              QStringLiteral("S: 2 \u00B7 I: 14 \u00B7 ") + description);
    EXPECT_EQ(velmora::test::shownToolTip(shown[0]->findChild<QLabel*>("measurementSeriesDescriptionLabel")), description);
    EXPECT_EQ(shown[0]->findChild<QLabel*>("measurementSeriesDescriptionLabel")->textFormat(), Qt::PlainText);
    // Had the note been loaded as HTML, the plain text would read "note" without the tags.
    EXPECT_EQ(editor(shown[0])->toPlainText(), QStringLiteral("<i>note</i>"));
    EXPECT_EQ(velmora::test::shownToolTip(shown[1]->findChild<QLabel*>("measurementSeriesDescriptionLabel")),
              QStringLiteral("--"));
}

TEST_F(MeasurementPanelTest, PictureOfLengthAngleRegionEditedNoteAndSelectedCard)
{
    auto length = lengthRecord("length");
    length.note = "Compare with the prior study";
    auto angle = lengthRecord("angle");
    angle.annotationData.toolName = "Angle";
    angle.annotationData.cachedStat.angle = 37.5;
    angle.selected = true;
    MeasurementRecord region = lengthRecord("region");
    region.annotationData.toolName = "EllipticalROI";
    // Clears the length that lengthRecord() put in, so the picture shows a region with area, mean
    // and deviation only.
    region.annotationData.cachedStat = {};
    region.annotationData.cachedStat.area = 412.2;
    region.annotationData.cachedStat.areaUnit = QString::fromUtf8("mm²");
    region.annotationData.cachedStat.mean = 38.4;
    region.annotationData.cachedStat.stdDev = 11.2;
    region.annotationData.cachedStat.modalityUnit = "HU";
    region.instanceData.seriesDescription = "A very long series description that does not fit the card";
    region.selected = false;
    panel.setStyleSheet(panel.styleSheet());
    // A QWidget subclass paints a style sheet background only with this attribute set.
    panel.setAttribute(Qt::WA_StyledBackground, true);
    QWidget frame;
    frame.setStyleSheet("background-color: #1A1E21;");
    // The panel is a member of the fixture and the frame lives on the stack, so it must be
    // detached again at the end: a parent deletes its children, and the panel was not allocated
    // with new. Use no ASSERT between the two calls, since it would return before the detachment.
    panel.setParent(&frame);
    frame.resize(288, 760);
    panel.resize(288, 760);
    frame.show();
    panel.updateMeasurements(listOf({angle, region, length}));
    startEditing(cards()[0], "Typed, not yet confirmed");
    QCoreApplication::processEvents();
    const QImage shot = frame.grab().toImage();
    // The picture goes to the folder named by this variable, or to one under the temporary
    // directory when it is unset or empty.
    QString dir = qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
    if (dir.isEmpty())
        dir = QDir::temp().filePath(QStringLiteral("velmora-screenshots"));
    QDir().mkpath(dir);
    EXPECT_TRUE(shot.save(QDir(dir).filePath(QStringLiteral("measurement_panel.png"))));
    // The selected card's border colour is on screen at its left edge.
    QWidget* selected = cards()[0];
    // Half way down the left edge avoids the corners. The point is mapped to the frame because the
    // picture was taken of the frame, not of the card.
    const QPoint edge = selected->mapTo(&frame, QPoint(0, selected->height() / 2));
    const QColor border = shot.pixelColor(edge);
    // The border colour #20D7E5 has green 215 and blue 229, while the frame's background #1A1E21
    // has only 30 and 33. The limit of 150 separates the two and leaves room for blending at the
    // edge.
    EXPECT_GT(border.green(), 150) << border.name().toStdString();
    EXPECT_GT(border.blue(), 150) << border.name().toStdString();
    panel.setParent(nullptr);
}

} // namespace

// Every text a card shows is in the chosen language: the title, the value captions of every kind
// of measurement, the series and image keys of the context row and its tooltip, and the
// "no value" line. A panel built in English says it all again in the language chosen later.
TEST_F(MeasurementPanelTest, EveryCardTextIsInTheChosenLanguage)
{
    MeasurementRecord length = lengthRecord("length", 30);
    MeasurementRecord angle = lengthRecord("angle");
    angle.annotationData.toolName = "Angle";
    angle.annotationData.cachedStat.angle = 45;
    MeasurementRecord bidirectional = lengthRecord("bidi", 30);
    bidirectional.annotationData.toolName = "Bidirectional";
    bidirectional.annotationData.cachedStat.width = 12;
    MeasurementRecord region = lengthRecord("region");
    region.annotationData.toolName = "EllipticalROI";
    region.annotationData.cachedStat = {};
    auto& r = region.annotationData.cachedStat;
    r.diameter = 10;
    r.unit = "mm";
    r.radius = 5;
    r.area = 84.95;
    r.areaUnit = QString::fromUtf8("mm²");
    r.mean = 31.5;
    r.max = 120;
    r.min = -12;
    r.stdDev = 8.25;
    r.modalityUnit = "HU";
    MeasurementRecord arrow = lengthRecord("arrow");
    arrow.annotationData.toolName = "ArrowAnnotate";
    arrow.annotationData.cachedStat = {};

    struct Language {
        const char* code;
        QStringList lengthCard;  // title, series key, image key, captions
        QStringList angleCard;
        QStringList bidiCard;
        QStringList regionCard;
        QStringList arrowCard;
    };
    // English comes last, so the panel built in English has to find its way back from Japanese,
    // and the shared service ends the test in English.
    const Language languages[] = {
        {"de",
         {"Länge", "S:", "B:", "Länge"},
         {"Winkel", "S:", "B:", "Winkel"},
         {"Bidirektional", "S:", "B:", "Lange Achse", "Kurze Achse"},
         {"Ellipse", "S:", "B:", "Durchmesser", "Radius", "Fläche", "Mittelwert", "Max.", "Min.", "Std.-Abw."},
         {"Pfeilbeschriftung", "S:", "B:", "Kein Wert"}},
        {"ja",
         {"長さ", "シリーズ：", "画像：", "長さ"},
         {"角度", "シリーズ：", "画像：", "角度"},
         {"二方向計測", "シリーズ：", "画像：", "長径", "短径"},
         {"楕円", "シリーズ：", "画像：", "直径", "半径", "面積", "平均", "最大", "最小", "標準偏差"},
         {"矢印注釈", "シリーズ：", "画像：", "値なし"}},
        {"en",
         {"Length", "S:", "I:", "Length"},
         {"Angle", "S:", "I:", "Angle"},
         {"Bidirectional", "S:", "I:", "LDi", "SDi"},
         {"Ellipse", "S:", "I:", "Diameter", "Radius", "Area", "Mean", "Max", "Min", "Std Dev"},
         {"Arrow annotation", "S:", "I:", "No value"}},
    };
    // What a card says in words: its title, the two keys of its context row, its value captions.
    const auto wordsOf = [](QWidget* card) {
        QStringList words{card->findChild<QLabel*>("measurementTitleLabel")->text()};
        QWidget* context = card->findChild<QWidget*>("measurementContextRow");
        QList<QLabel*> keys;
        // The bold style is what marks the two keys among the labels of the row; changing that
        // style in the card empties this list. They are sorted by x because the order of child
        // objects need not be the order on screen.
        for (QLabel* label : context->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
            if (label->styleSheet().contains(QStringLiteral("font-weight: 700")))
                keys.append(label);
        }
        std::sort(keys.begin(), keys.end(), [](QLabel* a, QLabel* b) { return a->x() < b->x(); });
        for (QLabel* key : keys)
            words.append(key->text());
        for (const Row& row : rows(card))
            words.append(row.key);
        return words;
    };
    // The list is given only once. In the loop the panel must translate the cards from what it
    // already holds.
    panel.updateMeasurements(listOf({length, angle, bidirectional, region, arrow}));
    flushDeletes();
    for (const Language& language : languages) {
        SCOPED_TRACE(language.code);
        services::LanguageService::instance().applyConfiguredLanguage(QString::fromLatin1(language.code));
        panel.refreshTexts();
        flushDeletes();
        // Fetched again in each turn, since refreshing the texts may replace the cards.
        const QList<QWidget*> shown = cards();
        ASSERT_EQ(shown.size(), 5);
        EXPECT_EQ(wordsOf(shown[0]), language.lengthCard);
        EXPECT_EQ(wordsOf(shown[1]), language.angleCard);
        EXPECT_EQ(wordsOf(shown[2]), language.bidiCard);
        EXPECT_EQ(wordsOf(shown[3]), language.regionCard);
        EXPECT_EQ(wordsOf(shown[4]), language.arrowCard);
        // The tooltip is put together from the same keys as the row: in English it reads "S: 2 ·
        // I: 14 · Axial 1.0". The series description is the record's own text and stays
        // untranslated.
        const QString tip = velmora::test::shownToolTip(shown[0]->findChild<QWidget*>("measurementContextRow"));
        EXPECT_EQ(tip, language.lengthCard[1] + QStringLiteral(" 2 \u00B7 ") + language.lengthCard[2]
                           + QStringLiteral(" 14 \u00B7 Axial 1.0"));
    }
}
