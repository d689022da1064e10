/*
 * Tests the info panel: its number and date formatters, the series rows filled by
 * updateInformation, and the editing of the series note. The fixture gives each test a new, narrow
 * panel. For a real file, the test writes a DICOM image and registers its data set under the image
 * id before asking the panel to show it. Notes travel in a circle: the panel passes the typed text
 * to a callback, and NoteStore answers by calling updateSeriesNote on the same panel before that
 * callback returns.
 */
#include "ui/standalone_info_panel_view.h"

#include "support/dicom_factory.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>

#include "data/dicom/metadata/metadata_manager.h"

#include <gdcmReader.h>

using app::standalone::ui::StandaloneInfoPanelView;
namespace vt = velmora::test;

namespace {

TEST(InfoPanelFormatters, NumbersAndDates)
{
    struct NumberCase {
        double value;
        const char* text;
    };
    // At most three decimals are kept and trailing zeros are dropped: 0.6640625 gives "0.664", 2.0
    // gives "2", and 0.0004 rounds to "0".
    for (const NumberCase& c : std::vector<NumberCase>{{0.5, "0.5"}, {2.0, "2"}, {1.25, "1.25"}, {0.6640625, "0.664"},
                                                      {5.0, "5"}, {100.0, "100"}, {0.0004, "0"}}) {
        EXPECT_EQ(StandaloneInfoPanelView::formatNumber(c.value), QString::fromLatin1(c.text)) << c.value;
    }

    struct DateCase {
        const char* date;
        const char* time;
        const char* text;
    };
    // A compact date gets dashes and a six-digit time gets colons, while the fraction of a second
    // is dropped. Outer spaces go, and a date that already has dashes is accepted. "1015" is too
    // short for hours, minutes and seconds and is passed through unchanged. With one part missing,
    // the other stands alone without a separating space.
    for (const DateCase& c : std::vector<DateCase>{{"20240102", "101500.123", "2024-01-02 10:15:00"},
                                                  {" 2024-01-02 ", "", "2024-01-02"},
                                                  {"", "1015", "1015"},
                                                  {"", "", ""},
                                                  {"20240102", "", "2024-01-02"},
                                                  {"", "235959", "23:59:59"}}) {
        EXPECT_EQ(StandaloneInfoPanelView::formatDicomDateTime(QString::fromLatin1(c.date), QString::fromLatin1(c.time)),
                  QString::fromLatin1(c.text))
            << c.date << " / " << c.time;
    }
}

class InfoPanelView : public ::testing::Test {
protected:
    // The width of 288 matters for the eliding test, which needs a name too long for the panel.
    void SetUp() override { view.resize(288, 700); }
    StandaloneInfoPanelView view;
};

TEST_F(InfoPanelView, StartsEmpty)
{
    const auto& rows = view.valueLabels();
    for (QLabel* label : {rows.seriesName, rows.modality, rows.imageCount, rows.pixelSpacing, rows.sliceThickness,
                          rows.resolution, rows.scanTime})
        EXPECT_EQ(label->text(), QStringLiteral("-"));
    EXPECT_FALSE(view.dicomTagsButton()->isEnabled());
    EXPECT_FALSE(view.noteEditButton()->isEnabled());
    // click() on a disabled button has no effect, so the text must still be read-only afterwards.
    view.noteEditButton()->click();
    EXPECT_TRUE(view.noteTextEdit()->isReadOnly()) << "no series selected: edit does nothing";
}

// A real file's facts reach the rows through the metadata registry.
TEST_F(InfoPanelView, ShowsTheSeriesOfARealFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    vt::DicomImageOptions options = vt::ctOptions();
    // Rows and columns differ on purpose: the panel shows columns first, "256 x 512", and a swap
    // would go unnoticed with a square image.
    options.rows = 512;
    options.columns = 256;
    options.pixelSpacing = std::array<double, 2>{0.6640625, 0.6640625};
    options.sliceThickness = 1.25;
    options.seriesTime = QStringLiteral("101500.123456");
    options.seriesDescription = QStringLiteral("<img src=\"x.png\"><b>x");
    const vt::DicomFile file = vt::writeDicomImage(dir.path(), QStringLiteral("ct.dcm"), options);

    services::models::DisplaySet series;
    series.seriesInstanceUid = file.seriesInstanceUid;
    series.modality = QStringLiteral("CT");
    series.seriesDescription = options.seriesDescription;
    series.imageIds = {QStringLiteral("wadouri:") + file.path};
    // As the viewer does once the frame was loaded: its data set registered under the image id.
    gdcm::Reader reader;
    const QByteArray name = file.path.toLocal8Bit();
    reader.SetFileName(name.constData());
    ASSERT_TRUE(reader.Read());
    // Registration comes before updateInformation and uses the same id string, so the facts are
    // there when the rows are filled.
    data::dicom::MetaDataManager::instance().add(series.imageIds.first(), reader.GetFile().GetDataSet());
    view.show();
    view.updateInformation(series, series.imageIds.first());
    QApplication::processEvents();

    const auto& rows = view.valueLabels();
    EXPECT_EQ(rows.modality->text(), QStringLiteral("CT"));
    EXPECT_EQ(rows.imageCount->text(), QStringLiteral("1"));
    // The spacing goes through the same rounding as in the formatter test, 0.6640625 to 0.664.
    EXPECT_EQ(rows.pixelSpacing->text(), QStringLiteral("0.664 x 0.664 mm"));
    EXPECT_EQ(rows.sliceThickness->text(), QStringLiteral("1.25 mm"));
    EXPECT_EQ(rows.resolution->text(), QStringLiteral("256 x 512"));
    EXPECT_EQ(rows.scanTime->text(), QStringLiteral("2024-01-02 10:15:00"));
    EXPECT_TRUE(view.dicomTagsButton()->isEnabled());
    // Markup from the file is text, in the label and in its tool tip.
    EXPECT_EQ(rows.seriesName->textFormat(), Qt::PlainText);
    EXPECT_FALSE(rows.seriesName->toolTip().contains(QLatin1String("<img")));

    // An empty series must clear what the file left behind. The image count becomes a real "0",
    // while unknown facts return to the dash.
    services::models::DisplaySet empty;
    view.updateInformation(empty, QString());
    EXPECT_EQ(rows.imageCount->text(), QStringLiteral("0"));
    EXPECT_EQ(rows.pixelSpacing->text(), QStringLiteral("-"));
    EXPECT_FALSE(view.dicomTagsButton()->isEnabled());
}

TEST_F(InfoPanelView, BrokenImageIdShowsDashes)
{
    services::models::DisplaySet series;
    // Nothing is registered under this id and the path does not exist, so the panel has to cope
    // without any metadata.
    series.imageIds = {QStringLiteral("wadouri:/nonexistent/file.dcm")};
    view.updateInformation(series, series.imageIds.first());
    EXPECT_EQ(view.valueLabels().pixelSpacing->text(), QStringLiteral("-"));
    EXPECT_EQ(view.valueLabels().scanTime->text(), QStringLiteral("-"));
}

TEST_F(InfoPanelView, LongNamesAreElidedAndWholeInTheToolTip)
{
    view.show();
    services::models::DisplaySet series;
    // Sixty copies of a wide letter do not fit into the 288 pixel panel, so the label must show
    // fewer than 60 characters.
    series.seriesDescription = QString(60, QLatin1Char('W'));
    view.updateInformation(series, QString());
    QLabel* name = view.valueLabels().seriesName;
    EXPECT_LT(name->text().size(), 60);
    EXPECT_TRUE(name->toolTip().contains(series.seriesDescription));
    // The label can grow back only if the panel keeps the full name apart from the shortened text.
    // Handling events lets the new width reach the label first.
    view.resize(2400, 700);
    QApplication::processEvents();
    EXPECT_EQ(name->text(), series.seriesDescription) << "widening re-elides from the full text";
}

// The controller's note store: what it pushes back decides whether the tab leaves editing.
struct NoteStore {
    StandaloneInfoPanelView* view = nullptr;
    QString stored;
    bool fail = false;
    QStringList received;
    void operator()(const QString& note)
    {
        received.append(note);
        // A failed save leaves the old note in place, and a note of nothing but white space is
        // stored as empty.
        if (!fail)
            stored = note.trimmed().isEmpty() ? QString() : note;
        // Called on success and on failure alike. The callback returns nothing, so the note pushed
        // back is the panel's only sign of how the save went.
        view->updateSeriesNote(stored, true);
    }
};

TEST_F(InfoPanelView, NoteEditingConfirmCancelAndFailure)
{
    // The store is shared because the callback holds its own copy of the pointer: the test reads
    // the very object the callback writes to, and it lives as long as either needs it. The store
    // points back to the panel without owning it, so there is no ownership cycle.
    auto store = std::make_shared<NoteStore>();
    store->view = &view;
    view.updateSeriesNoteChangedCallback([store](const QString& note) { (*store)(note); });
    // Given to the panel directly; the store itself is still empty. Cancelling therefore has to
    // restore "old" from the panel's own copy, and the store must receive nothing.
    view.updateSeriesNote(QStringLiteral("old"), true);
    ASSERT_TRUE(view.noteEditButton()->isEnabled());

    // Cancel restores the stored note.
    view.noteEditButton()->click();
    ASSERT_FALSE(view.noteTextEdit()->isReadOnly());
    view.noteTextEdit()->setPlainText(QStringLiteral("draft"));
    view.noteCancelButton()->click();
    EXPECT_EQ(view.noteTextEdit()->toPlainText(), QStringLiteral("old"));
    EXPECT_TRUE(view.noteTextEdit()->isReadOnly());
    EXPECT_TRUE(store->received.isEmpty());

    // Confirm passes the text untrimmed and ends in viewing.
    view.noteEditButton()->click();
    // Outer spaces and letters beyond ASCII must survive the way to the store and back unchanged.
    view.noteTextEdit()->setPlainText(QStringLiteral("  Größe 肺  "));
    view.noteConfirmButton()->click();
    EXPECT_EQ(store->received.last(), QStringLiteral("  Größe 肺  "));
    EXPECT_EQ(view.storedNote(), QStringLiteral("  Größe 肺  "));
    EXPECT_TRUE(view.noteTextEdit()->isReadOnly());

    // A failed store keeps the typed text in editing mode and the stored note as it was.
    store->fail = true;
    view.noteEditButton()->click();
    view.noteTextEdit()->setPlainText(QStringLiteral("unsaved"));
    view.noteConfirmButton()->click();
    EXPECT_EQ(view.noteTextEdit()->toPlainText(), QStringLiteral("unsaved"));
    EXPECT_FALSE(view.noteTextEdit()->isReadOnly());
    EXPECT_EQ(view.storedNote(), QStringLiteral("  Größe 肺  "));
    // The panel is never shown in this test, so isVisible() would be false. isVisibleTo asks
    // whether the button would appear if the panel did.
    EXPECT_TRUE(view.noteConfirmButton()->isVisibleTo(&view));

    // Spaces only delete the note.
    store->fail = false;
    // The failed save left the panel in editing mode, so the text can be changed without clicking
    // edit again.
    view.noteTextEdit()->setPlainText(QStringLiteral(" \n "));
    view.noteConfirmButton()->click();
    // The panel hands over the raw white space, and it is the store that turns it into no note.
    // The empty note that comes back must count as a success and end editing, although it differs
    // from the typed text.
    EXPECT_EQ(store->received.last(), QStringLiteral(" \n "));
    EXPECT_TRUE(view.storedNote().isEmpty());
    EXPECT_TRUE(view.noteTextEdit()->toPlainText().isEmpty());
    EXPECT_TRUE(view.noteTextEdit()->isReadOnly());
}

TEST_F(InfoPanelView, TagButtonCallsBack)
{
    int calls = 0;
    view.updateViewDicomTagsCallback([&calls] { ++calls; });
    services::models::DisplaySet series;
    // An image id in the series is enough to enable the button, even with no file behind it.
    // Without this step the click below would do nothing.
    series.imageIds = {QStringLiteral("wadouri:/x.dcm")};
    view.updateInformation(series, QString());
    view.dicomTagsButton()->click();
    EXPECT_EQ(calls, 1);
}

} // namespace
