// DICOM texts holding bidi controls (U+202E RIGHT-TO-LEFT OVERRIDE and kin) must read in the
// order they are stored wherever they are shown: "\u202Egpj.zip" must not show as "piz.jpg".
// What a person reads is judged by laying the shown text out as Qt does and checking that the
// characters run from left to right, and for the painted series rows by comparing pixels.

#include "ui/display_set_row_delegate.h"
#include "ui/stack_viewport_left_top_overlay.h"
#include "ui/stack_viewport_right_top_overlay.h"
#include "ui/study_group_item_widget.h"

#include "shown_text.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>
#include <QTextLayout>

#include <functional>
#include <memory>

using velmora::test::shownText;
using velmora::test::shownToolTip;

namespace {

const QString kOverride = QString(QChar(0x202E));

// The bidi formatting characters a shown text may keep: the isolates wrapped around it.
bool isIsolate(QChar c)
{
    return c.unicode() >= 0x2066 && c.unicode() <= 0x2069;
}

// The shown text without its isolates.
QString withoutIsolates(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        if (!isIsolate(c))
            out.append(c);
    }
    return out;
}

// True when every character of the text lies right of the one before it once Qt lays it out on
// one line: the text reads in its stored order.
bool readsInStoredOrder(const QString& text, const QFont& font)
{
    QTextLayout layout(text, font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(100000);
    layout.endLayout();
    qreal previous = -1;
    for (int i = 0; i < text.size(); ++i) {
        if (isIsolate(text.at(i)) || text.at(i).unicode() == 0x202E)
            continue;
        const qreal x = line.cursorToX(i);
        if (x <= previous)
            return false;
        previous = x;
    }
    return true;
}

struct Place {
    const char* name;
    // Shows the text; gives what the label shows and the font it is shown in.
    std::function<std::pair<QString, QFont>(const QString&, std::unique_ptr<QWidget>&)> show;
};

QLabel* visibleLabelContaining(QWidget& root, const QString& fragment)
{
    for (QLabel* label : root.findChildren<QLabel*>()) {
        if (!label->isHidden() && withoutIsolates(shownText(label)).contains(fragment))
            return label;
    }
    return nullptr;
}

template <typename Overlay, typename Data>
std::pair<QString, QFont> overlayLine(const QString& text, std::optional<QString> Data::*field,
                                      std::unique_ptr<QWidget>& owner)
{
    auto overlay = std::make_unique<Overlay>(nullptr);
    Data data;
    data.*field = text;
    overlay->update(data);
    QLabel* label = visibleLabelContaining(*overlay, QStringLiteral("gpj"));
    owner = std::move(overlay);
    return label ? std::pair{shownText(label), label->font()} : std::pair{QStringLiteral("<no label>"), QFont()};
}

std::pair<QString, QFont> card(StandaloneSeriesGroupMode mode, const QString& title, const QString& description,
                               const char* labelName, bool toolTip, std::unique_ptr<QWidget>& owner)
{
    auto widget = std::make_unique<StudyGroupItemWidget>(nullptr);
    widget->resize(2000, 60);
    StandaloneSeriesGroup group;
    group.mode = mode;
    group.title = title;
    group.description = description;
    group.seriesCount = 1;
    group.imageCount = 1;
    widget->update(group);
    widget->show();
    QCoreApplication::processEvents();
    auto* label = widget->findChild<QLabel*>(QString::fromLatin1(labelName));
    owner = std::move(widget);
    if (!label)
        return {QStringLiteral("<no label>"), QFont()};
    return {toolTip ? shownToolTip(label) : shownText(label), label->font()};
}

TEST(BidiText, OverridesFromDicomTextsReadInTheirStoredOrder)
{
    const Place places[] = {
        {"overlay patient name",
         [](const QString& t, std::unique_ptr<QWidget>& owner) {
             return overlayLine<StackViewportLeftTopOverlay>(t, &StackViewportLeftTopOverlayData::patientName, owner);
         }},
        {"overlay series description",
         [](const QString& t, std::unique_ptr<QWidget>& owner) {
             return overlayLine<StackViewportRightTopOverlay>(t, &StackViewportRightTopOverlayData::seriesDescription,
                                                              owner);
         }},
        {"study list card title (patient name)",
         [](const QString& t, std::unique_ptr<QWidget>& owner) {
             return card(StandaloneSeriesGroupMode::Patient, t, QString(), "studyGroupTitle", false, owner);
         }},
        {"study list card title tool tip",
         [](const QString& t, std::unique_ptr<QWidget>& owner) {
             return card(StandaloneSeriesGroupMode::Patient, t, QString(), "studyGroupTitle", true, owner);
         }},
        {"study list card description line",
         [](const QString& t, std::unique_ptr<QWidget>& owner) {
             return card(StandaloneSeriesGroupMode::Modality, QStringLiteral("t"), t, "studyGroupModalities", false,
                         owner);
         }},
    };
    const QString stored = kOverride + QStringLiteral("gpj.zip");
    const QString storedOrder = QStringLiteral("gpj.zip");
    QFont probe;
    ASSERT_FALSE(readsInStoredOrder(stored, probe)) << "the raw text must read reversed, or this test shows nothing";
    for (const Place& place : places) {
        SCOPED_TRACE(place.name);
        std::unique_ptr<QWidget> owner;
        const auto [shown, font] = place.show(stored, owner);
        EXPECT_EQ(withoutIsolates(shown), storedOrder);
        EXPECT_FALSE(shown.contains(kOverride));
        EXPECT_TRUE(readsInStoredOrder(shown, font)) << shown.toStdString();
    }
}

TEST(BidiText, SeriesRowPaintsAnOverriddenDescriptionAsTheStoredText)
{
    QStandardItemModel model;
    for (const QString& description : {kOverride + QStringLiteral("gpj.zip"), QStringLiteral("gpj.zip")}) {
        auto* item = new QStandardItem();
        item->setData(true, DisplaySetRowRole);
        item->setData(QStringLiteral("CT"), ModalityRole);
        item->setData(description, SeriesDescriptionRole);
        model.appendRow(item);
    }
    DisplaySetRowDelegate delegate;
    const auto paintRow = [&](int row) {
        QImage canvas(270, 64, QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::black);
        QPainter painter(&canvas);
        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, 270, 64);
        delegate.paint(&painter, option, model.index(row, 0));
        painter.end();
        return canvas;
    };
    EXPECT_EQ(paintRow(0), paintRow(1)) << "the overridden description is painted in another order";
}

} // namespace
