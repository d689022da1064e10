// Every language at the window's default size, 1280 x 820: the top bar, the three settings
// sections, the information panel and a segmentation card show each of their texts whole, measured with the widgets'
// own font metrics against the rectangles they draw in; a picture of each is saved to look at.
#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/standalone_browser_window.h"
#include "services/language_service.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/standalone_info_panel_view.h"
#include "ui/standalone_right_panel.h"
#include "ui/segmentation_list_delegate.h"
#include "ui/settings_page.h"
#include "ui/standalone_segmentation_panel_view.h"
#include "ui/top_nav_tool_button.h"
#include "ui/top_panel.h"

#include "support/app_profile.h"
#include "support/controller_dialogs.h"
#include "support/controller_launch.h"
#include "support/future_wait.h"
#include "support/tool_tip_check.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextDocument>

using app::standalone::controllers::StandaloneAppController;

namespace {

// Pictures go to the folder named by VELMORA_TEST_SCREENSHOTS, or to velmora-screenshots under the
// system's temporary folder when the variable is unset or empty.
QString shotFolder()
{
    QString dir = qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
    if (dir.isEmpty())
        dir = QDir::temp().filePath(QStringLiteral("velmora-screenshots"));
    // QPixmap::save creates no missing folders, so the path is made here first. An existing folder
    // is fine, which lets callers ask for the path before every picture.
    QDir().mkpath(dir);
    return dir;
}

// Brings widgets to rest before they are measured. Handling one event can post others, such as a
// layout request after a text change, so a single round may leave old geometry behind; three
// rounds follow such chains while still ending for certain.
void flush()
{
    for (int i = 0; i < 3; ++i) {
        // Deferred deletions are sent explicitly because processEvents() alone does not carry them
        // out here, and a widget waiting for deletion would still be found by findChildren.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
}

// Font for texts a delegate paints itself, where no widget holds the font to measure with. It
// starts from the application font to keep its family and replaces just the pixel size and the
// weight.
QFont pixelFont(int size, QFont::Weight weight)
{
    QFont font = QApplication::font();
    font.setPixelSize(size);
    font.setWeight(weight);
    return font;
}

// What is wrong with a widget's text: empty when it is shown whole, or cut with "…" and the
// whole text in its tool tip.
QString problemOf(QWidget* widget)
{
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        const QString text = label->text();
        // A label without text, or one showing a picture, has nothing to measure and counts as
        // correct.
        if (text.isEmpty() || !label->pixmap().isNull())
            return {};
        // Polishing applies the style and any style sheet font. Without it the metrics below could
        // belong to a font the label is not drawn with.
        label->ensurePolished();
        const QRect room = label->contentsRect();
        // Wrapped text has no fixed line breaks, and the tags of rich text would be counted as
        // letters, so neither can be measured by width. The label is asked how tall it must be at
        // its present width instead.
        if (label->wordWrap() || Qt::mightBeRichText(text)) {
            const int needed = label->heightForWidth(room.width());
            // One pixel of rounding is tolerated: with 36 px of room a need of 37 passes and 38 is
            // reported.
            if (needed > room.height() + 1)
                return QStringLiteral("needs %1 px of height, has %2").arg(needed).arg(room.height());
            return {};
        }
        const QFontMetrics metrics(label->font());
        // Unwrapped plain text breaks at its newlines alone, so each line must fit by itself. The
        // first one that is too wide is reported.
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            const int advance = metrics.horizontalAdvance(line);
            if (advance <= room.width() + 1)
                continue;
            return QStringLiteral("needs %1 px of width, has %2").arg(advance).arg(room.width());
        }
        // Reached when every line fits, which is also true of a text that was already shortened to
        // end in an ellipsis. That is accepted only if the label has a tool tip.
        if (text.endsWith(QChar(0x2026)) && label->toolTip().isEmpty())
            return QStringLiteral("cut without a tool tip");
        return {};
    }
    // These three classes share QAbstractButton, which makes the static cast below valid. Other
    // buttons, such as tool buttons, fall through and are not measured here.
    if (qobject_cast<QPushButton*>(widget) || qobject_cast<QCheckBox*>(widget) || qobject_cast<QRadioButton*>(widget)) {
        auto* button = static_cast<QAbstractButton*>(widget);
        if (button->text().isEmpty())
            return {};
        button->ensurePolished();
        // The size hint covers the icon, indicator and padding as well as the text, so it is
        // compared with the button's full width and not with its contents rectangle.
        const int needed = button->sizeHint().width();
        if (needed > button->width() + 1)
            return QStringLiteral("needs %1 px of width, has %2").arg(needed).arg(button->width());
    }
    return {};
}

// Where a widget is cut by one of its parents: the parent and how much of the widget it shows.
// Rows below a scrolled view's fold are shown by scrolling, so the walk stops at a scroll area.
QString clippedBy(QWidget* widget, QWidget* root)
{
    // Starts at the direct parent and stops before root, whose own edge the caller deals with.
    for (QWidget* parent = widget->parentWidget(); parent && parent != root; parent = parent->parentWidget()) {
        // A scroll area's viewport is its direct child, so this is true once parent is the
        // viewport. Containers inside the scrolled content have been checked by then, while the
        // viewport's own rectangle is never compared.
        if (qobject_cast<QAbstractScrollArea*>(parent->parentWidget()))
            return {};
        // The widget's rectangle in this ancestor's coordinates must lie wholly inside it, with no
        // tolerance. A 120x20 label at x 90 in a parent 200x40 reaches 210, and the message ends
        // in "200x40 of 120x20+90+0".
        const QRect inParent(widget->mapTo(parent, QPoint(0, 0)), widget->size());
        if (!parent->rect().contains(inParent))
            return QStringLiteral("cut by %1 %2: %3 of %4")
                .arg(QString::fromLatin1(parent->metaObject()->className()), parent->objectName())
                .arg(QStringLiteral("%1x%2").arg(parent->width()).arg(parent->height()))
                .arg(QStringLiteral("%1x%2+%3+%4")
                         .arg(inParent.width())
                         .arg(inParent.height())
                         .arg(inParent.x())
                         .arg(inParent.y()));
    }
    return {};
}

// An empty result tells expectAllShownWhole to skip the clipping and overlap checks. Unlike
// problemOf it covers every QAbstractButton, so tool buttons are tested for those two even though
// their width is not.
QString shownText(QWidget* widget)
{
    if (auto* label = qobject_cast<QLabel*>(widget))
        return label->pixmap().isNull() ? label->text() : QString();
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        return button->text();
    return {};
}

// Walks all descendants of root, however deep, and records each failure without stopping, so one
// run lists every bad text in that place.
void expectAllShownWhole(QWidget* root, const QString& where)
{
    QList<QWidget*> texts;
    int checked = 0;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        // isVisibleTo asks whether the widget would show if root did, which leaves out hidden
        // pages and collapsed parts whose geometry may be stale.
        if (!widget->isVisibleTo(root) || widget->width() <= 0)
            continue;
        // Only what lies inside the root's own rectangle is on screen.
        if (!root->rect().intersects(QRect(widget->mapTo(root, QPoint(0, 0)), widget->size())))
            continue;
        // Counts widgets with and without text. The check after the loop then fails for a root
        // that shows nothing at all, which would otherwise pass with no comparison made.
        ++checked;
        const QString problem = problemOf(widget);
        QString text;
        if (auto* label = qobject_cast<QLabel*>(widget))
            text = label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            text = button->text();
        EXPECT_TRUE(problem.isEmpty()) << where.toStdString() << ": \"" << text.toStdString() << "\" ("
                                       << widget->objectName().toStdString() << ") " << problem.toStdString();
        if (shownText(widget).isEmpty())
            continue;
        const QString clipped = clippedBy(widget, root);
        EXPECT_TRUE(clipped.isEmpty()) << where.toStdString() << ": \"" << text.toStdString() << "\" "
                                       << clipped.toStdString();
        // Kept for the pairwise test below. geometry() is in the parent's coordinates, so two
        // rectangles can be compared only when both widgets have the same parent.
        texts.append(widget);
    }
    EXPECT_GT(checked, 0) << where.toStdString();
    // No text runs into another of the same container.
    for (int i = 0; i < texts.size(); ++i)
        for (int j = i + 1; j < texts.size(); ++j)
            if (texts[i]->parentWidget() == texts[j]->parentWidget())
                EXPECT_FALSE(texts[i]->geometry().intersects(texts[j]->geometry()))
                    << where.toStdString() << ": \"" << shownText(texts[i]).toStdString() << "\" and \""
                    << shownText(texts[j]).toStdString() << "\" overlap";
}

// Every plain label under root is drawn in a colour that stands out from what lies behind it:
// the colour most of the label's rectangle has in the picture of root.
void expectReadableColours(QWidget* root, const QString& where)
{
    // Grabbed once for all labels. Label rectangles mapped to root are used directly as picture
    // coordinates, which relies on one picture pixel per widget pixel.
    const QImage picture = root->grab().toImage();
    int checked = 0;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        // Rich text is left out because it can set its own colours, in which case the palette
        // colour read below would not be the one drawn.
        if (!label->isVisibleTo(root) || label->text().isEmpty() || !label->pixmap().isNull()
            || Qt::mightBeRichText(label->text()))
            continue;
        // Cut to the picture, since QImage::pixel is not valid outside it. A label lying wholly
        // outside is skipped and not counted.
        const QRect rect = QRect(label->mapTo(root, QPoint(0, 0)), label->size()).intersected(picture.rect());
        if (rect.isEmpty())
            continue;
        // Counts the pixels of each colour. In a 100x20 label with 1500 of its 2000 pixels in the
        // fill and the rest spread over letters and their smoothed edges, the fill wins with 1500.
        QHash<QRgb, int> counts;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x)
                ++counts[picture.pixel(x, y)];
        QRgb background = 0;
        int most = 0;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            if (it.value() > most) {
                most = it.value();
                background = it.key();
            }
        ++checked;
        // The text colour comes from the palette and not from the picture, where smoothing blends
        // the letters' edges with the background.
        const QColor text = label->palette().color(label->foregroundRole());
        EXPECT_GE(velmora::test::contrastRatio(text, QColor(background)), 3.0)
            << where.toStdString() << ": \"" << label->text().toStdString() << "\" in " << text.name().toStdString()
            << " on " << QColor(background).name().toStdString();
    }
    EXPECT_GT(checked, 0) << where.toStdString();
}

// Builds one segmentation, seg-1, with the given number of labels and the first one active.
// Callers find its card again by that id, so the two must stay the same.
services::models::SegmentationListData segmentationWithLabels(int labels)
{
    services::models::SegmentationEntity entity;
    entity.segmentationId = QStringLiteral("seg-1");
    entity.label = QStringLiteral("Segmentation 1");
    for (int i = 1; i <= labels; ++i) {
        services::models::SegmentEntity segment;
        segment.segmentationId = entity.segmentationId;
        // Indexes run from 1, matching both the label names and activeSegmentIndex below.
        segment.segmentIndex = i;
        segment.label = QStringLiteral("Label %1").arg(i);
        entity.segments.append(segment);
    }
    services::models::SegmentationListData data;
    data.segmentations = {entity};
    data.activeSegmentationId = entity.segmentationId;
    data.activeSegmentIndex = 1;
    return data;
}

} // namespace

// One window lives through all languages, so each pass tests the retranslation of existing widgets
// and not just their first construction.
TEST(TextsFit, TopBarSettingsAndSegmentationCardInEveryLanguageAtTheDefaultSize)
{
    // Declared before the dialogs and the controller, so it is destroyed after both.
    velmora::test::AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    // A series with a scan time, shown in the information panel.
    const auto folder = profile.writeStudyFolder(QStringLiteral("study"));
    // The import must finish before the controller is launched, because the launch reads the
    // library in which the series is looked up below.
    ASSERT_TRUE(velmora::test::waitForFuture(
        services::standalone::StandaloneDicomImportService::instance().importPaths({folder.folder})));
    velmora::test::ControllerDialogs dialogs;
    StandaloneAppController controller(qApp);
    ASSERT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    StandaloneBrowserWindow& window = controller.browserWindow();
    window.resize(1280, 820);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, velmora::test::kShortestStateDeadlineMs));
    // A series has to be chosen for the information panel to have values to measure. The choice is
    // made once and kept through every language.
    controller.handleDisplaySetClicked(
        velmora::test::seriesNamed(controller.libraryGroups(), QStringLiteral("Chest CT axial")));
    app::standalone::ui::StandaloneInfoPanelView* info = window.rightPanel()->infoPanelView();

    // A segmentation card as wide as the right panel shows it, with one label and with six.
    StandaloneSegmentationPanelView panel;
    // This panel is a separate top-level widget, so its width is set here and does not follow the
    // browser window. It is shown so that its list lays out rows and visualRect has something to
    // return.
    panel.resize(274, 700);
    panel.show();

    int languages = 0;
    for (const services::LanguageOption& option : services::LanguageService::languageOptions()) {
        // The options also hold an entry coded auto. It is skipped and does not count towards the
        // total expected at the end.
        if (option.code == QLatin1String("auto"))
            continue;
        ++languages;
        const QString code = option.code;
        controller.handleLanguageChanged(code);
        flush();
        // Resized again because new captions can raise the layout's minimum width and make the
        // window grow. A window cannot be made narrower than that minimum, so a width other than
        // 1280 afterwards shows that the captions do not fit.
        window.resize(1280, 820);
        flush();
        ASSERT_EQ(window.width(), 1280) << code.toStdString() << ": long captions widened the window";

        // Top bar: every caption whole, none elided.
        TopPanel& bar = *window.topPanel();
        int buttons = 0;
        // The button has no meta-object of its own: findChildren cannot tell it from a QWidget.
        for (QWidget* widget : bar.findChildren<QWidget*>()) {
            auto* button = dynamic_cast<TopNavToolButton*>(widget);
            if (!button || !button->isVisibleTo(&bar))
                continue;
            ++buttons;
            // The button's own font family is kept, with the size and weight fixed at 13 px and
            // normal for the measurement.
            QFont font = button->font();
            font.setPixelSize(13);
            font.setWeight(QFont::Normal);
            const QFontMetrics metrics(font);
            const QString& title = button->data().title;
            // elidedText returns its input unchanged when it fits, so equality means the caption
            // is whole. Four pixels are held back from the width: an 80 px button leaves 76 px for
            // the caption.
            EXPECT_EQ(metrics.elidedText(title, Qt::ElideRight, button->width() - 4), title)
                << code.toStdString() << ": top bar caption \"" << title.toStdString() << "\" is cut";
        }
        // Guards the loop above: if the cast matched nothing, or the buttons were hidden, no
        // caption would be compared and the test would pass unnoticed.
        EXPECT_GE(buttons, 15) << code.toStdString();
        bar.grab().save(QDir(shotFolder()).filePath(QStringLiteral("texts_fit_top_bar_%1.png").arg(code)));

        // Settings page, each section.
        controller.handleSettingButtonClicked(QPoint());
        flush();
        SettingsPage* page = window.settingsPage();
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(page->isVisible()) << code.toStdString();
        // The page is flushed after each selection so that the measurements and the picture belong
        // to the section just chosen.
        for (const int section : {0, 1, 3}) {
            page->selectSection(section);
            flush();
            expectAllShownWhole(page, QStringLiteral("%1 settings section %2").arg(code).arg(section));
            // Colours are checked in this section alone; the others are checked for size, clipping
            // and overlap.
            if (section == 3)
                expectReadableColours(page, QStringLiteral("%1 storage section").arg(code));
            page->grab().save(
                QDir(shotFolder()).filePath(QStringLiteral("texts_fit_settings_%1_%2.png").arg(code).arg(section)));
        }
        // The same handler is called again when the sections are done, so the next language starts
        // from the browser page and one call is again enough to bring the settings up.
        controller.handleSettingButtonClicked(QPoint());
        flush();

        // Information panel of the chosen series: the row titles whole, values whole or elided
        // with a tool tip, all readable.
        window.showBrowserPage();
        // The page, the panel and the tab are all set anew in each pass, because the settings were
        // in front until now and the visibility assertion below depends on all three.
        window.setRightPanelVisibleImmediately(true);
        window.rightPanel()->selectTab(0);
        flush();
        ASSERT_TRUE(info->isVisible()) << code.toStdString();
        expectAllShownWhole(info, QStringLiteral("%1 information panel").arg(code));
        expectReadableColours(info, QStringLiteral("%1 information panel").arg(code));
        // Takes the whole right panel, not just the information view that was measured.
        window.rightPanel()->grab().save(
            QDir(shotFolder()).filePath(QStringLiteral("texts_fit_information_panel_%1.png").arg(code)));

        // Segmentation card: the texts the delegate paints, each in its own rectangle.
        for (const int labels : {1, 6}) {
            // Replaces the previous card. The flush after it is needed before visualRect is read,
            // or the rectangle could still be that of the card with the other number of labels.
            panel.updateSegmentations(segmentationWithLabels(labels));
            flush();
            QListView* list = panel.cardList();
            const QModelIndex index = list->model()->index(panel.cardRow(QStringLiteral("seg-1")), 0);
            const QRect card = SegmentationListDelegate::cardRect(list->visualRect(index));
            // The rectangles are built from the same index that supplies the card's preview and
            // state, so they follow the labels just set.
            const SegmentationCardRects rects = SegmentationListDelegate::buildRects(
                card, SegmentationListDelegate::previewOf(index), SegmentationListDelegate::cardStateOf(index));
            auto& language = services::LanguageService::instance();
            const QString count = language.countText(QStringLiteral("right.segmentation.labelCount"), labels);
            // The count is held to a fixed 92 px, not to one of the rectangles in rects.
            EXPECT_LE(QFontMetrics(pixelFont(11, QFont::Normal)).horizontalAdvance(count), 92)
                << code.toStdString() << ": \"" << count.toStdString() << "\"";
            const QString add = language.text(QStringLiteral("right.segmentation.addLabel"));
            // 40 px of the button's rectangle are not available to its text: a rectangle 250 px
            // wide leaves 210 px.
            EXPECT_LE(QFontMetrics(pixelFont(12, QFont::Medium)).horizontalAdvance(add),
                      rects.addSegmentRect.width() - 40)
                << code.toStdString() << ": \"" << add.toStdString() << "\"";
            // A null rectangle means that this card has no toggle. Where there is one, both
            // captions are measured whatever the card's present state, since the same rectangle
            // has to hold either.
            if (!rects.toggleRect.isNull()) {
                for (const QString& toggle :
                     {language.text(QStringLiteral("right.segmentation.collapseLabels")),
                      language.formatText(QStringLiteral("right.segmentation.expandAllLabels"), {labels})})
                    EXPECT_LE(QFontMetrics(pixelFont(11, QFont::Medium)).horizontalAdvance(toggle),
                              rects.toggleRect.width())
                        << code.toStdString() << ": \"" << toggle.toStdString() << "\"";
            }
            // Covers the panel's real child widgets. The texts painted on the card are not widgets
            // and cannot be found this way, which is why they are measured one by one above.
            expectAllShownWhole(&panel, QStringLiteral("%1 segmentation panel").arg(code));
            panel.grab().save(QDir(shotFolder()).filePath(
                QStringLiteral("texts_fit_segmentation_card_%1_%2.png").arg(code).arg(labels)));
        }
    }
    // Fails if the list of languages comes back empty or shorter, and has to be raised when a
    // language is added.
    EXPECT_EQ(languages, 9);
    // The language service is a shared instance, so the last language of the loop would otherwise
    // carry over into later tests in the same process.
    controller.handleLanguageChanged(QStringLiteral("en"));
}

// Works without a controller: the data goes straight into the window's own segmentation panel. The
// expected texts come from the language service, so the test does not depend on which language is
// active.
TEST(TextsFit, ToolTipsOfTheSegmentationCardsInTheWindowAreReadable)
{
    StandaloneBrowserWindow window;
    window.resize(1280, 820);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, velmora::test::kShortestStateDeadlineMs));
    window.setRightPanelVisibleImmediately(true);
    window.rightPanel()->selectSegmentationTab();
    StandaloneSegmentationPanelView* panel = window.rightPanel()->segmentationPanelView();
    panel->updateSegmentations(segmentationWithLabels(2));
    flush();
    ASSERT_TRUE(panel->isVisible());
    QListView* list = panel->cardList();
    QWidget* viewport = list->viewport();
    // Worked out afresh at each call and never stored, because the rectangles depend on the card's
    // position and state at that moment, and hovering can change them between two tips.
    const auto rects = [&] {
        const QModelIndex index = list->model()->index(panel->cardRow(QStringLiteral("seg-1")), 0);
        return SegmentationListDelegate::buildRects(SegmentationListDelegate::cardRect(list->visualRect(index)),
                                                    SegmentationListDelegate::previewOf(index),
                                                    SegmentationListDelegate::cardStateOf(index));
    };
    // Gives the first rectangle for the action, or a null one when the card does not offer it at
    // present; the loop below treats null as a failure.
    const auto actionRect = [&](SegmentationHitAction action) {
        for (const auto& [a, rect] : rects().actionRects)
            if (a == action)
                return rect;
        return QRect();
    };

    auto& language = services::LanguageService::instance();
    // The actions of the whole card come first and are looked up without any hover. Those of a
    // label's row follow, after a mouse move has been sent.
    const struct {
        SegmentationHitAction action;
        const char* key;
        bool onRow; // drawn while the pointer is over the label's row
    } tips[] = {
        {SegmentationHitAction::ShowSegmentation3D, "right.segmentation.show3d", false},
        {SegmentationHitAction::ExportSegmentation, "right.segmentation.exportNii", false},
        {SegmentationHitAction::ApplySegmentation, "right.segmentation.applyCurrentView", false},
        {SegmentationHitAction::RequestDeleteSegmentation, "right.segmentation.deleteSegmentation", false},
        {SegmentationHitAction::ToggleSegmentVisibility, "right.segmentation.hideLabel", true},
        {SegmentationHitAction::RenameSegment, "right.segmentation.editLabelName", true},
        {SegmentationHitAction::RequestDeleteSegment, "right.segmentation.deleteLabel", true},
    };
    for (const auto& tip : tips) {
        if (tip.onRow) {
            // Hover by a move sent to the list itself: a moved cursor would meet the tip's own window.
            const QPoint row = rects().segmentRows.value(0).second.center();
            QMouseEvent move(QEvent::MouseMove, QPointF(row), viewport->mapToGlobal(QPointF(row)), Qt::NoButton,
                             Qt::NoButton, Qt::NoModifier);
            // sendEvent delivers the move before it returns, so the rectangles read next already
            // reflect the hovered row.
            QCoreApplication::sendEvent(viewport, &move);
        }
        // Must come after the hover, since the row's buttons may have no rectangle until then.
        const QRect rect = actionRect(tip.action);
        ASSERT_FALSE(rect.isNull()) << tip.key;
        const velmora::test::ShownToolTip shown = velmora::test::requestToolTip(viewport, rect.center());
        // Stops the whole test at the first missing tip, because the text, colours and picture
        // below mean nothing without one.
        ASSERT_TRUE(shown.shown) << tip.key << ": no tool tip";
        EXPECT_EQ(shown.text, language.text(QString::fromLatin1(tip.key)));
        // A stricter limit than the 3.0 asked of panel labels. The box colour is printed with its
        // alpha, so a translucent box can be recognised in the failure message.
        EXPECT_GE(shown.contrast, 4.5) << tip.key << ": text " << shown.textColour.name().toStdString() << " on "
                                       << shown.boxColour.name(QColor::HexArgb).toStdString();
        // Saves one tip of the card and one of a label's row as samples. The action's numeric
        // value keeps the two file names apart.
        if (tip.action == SegmentationHitAction::ExportSegmentation
            || tip.action == SegmentationHitAction::ToggleSegmentVisibility)
            velmora::test::saveScreenshot(shown.picture,
                                          QStringLiteral("segmentation_card_tool_tip_%1.png").arg(int(tip.action)));
    }
}
