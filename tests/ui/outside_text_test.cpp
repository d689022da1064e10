// Patient, study and series texts and message texts come from outside the program: the
// widgets that show them must show them literally, never as markup.

#include "ui/stack_viewport_left_top_overlay.h"
#include "ui/stack_viewport_right_top_overlay.h"
#include "ui/standalone_message_dialog.h"
#include "ui/study_group_item_widget.h"
#include "ui/toast_widget.h"

#include "shown_text.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QWidget>

#include <functional>
#include <memory>

using velmora::test::shownText;
using velmora::test::shownToolTip;

namespace {

// Where the text ends up and how it reads there.
struct Shown {
    std::unique_ptr<QWidget> owner;
    std::function<QString()> read;
};

// The visible label that holds the text, as it stands or escaped for a markup line.
QLabel* labelShowing(QWidget& root, const QString& fragment)
{
    for (QLabel* label : root.findChildren<QLabel*>())
        if (!label->isHidden()
            && (label->text().contains(fragment) || label->text().contains(fragment.toHtmlEscaped())))
            return label;
    return nullptr;
}

// One field of a stack overlay's record set to the text; what its line shows after the prefix.
template <typename Overlay, typename Data>
Shown overlayLine(const QString& text, std::optional<QString> Data::*field, const QString& prefix = QString())
{
    auto overlay = std::make_unique<Overlay>(nullptr);
    Data data;
    data.*field = text;
    overlay->update(data);
    QLabel* label = labelShowing(*overlay, text);
    return {std::move(overlay), [label, prefix] {
                return label ? shownText(label).mid(prefix.size()) : QStringLiteral("<no label>");
            }};
}

std::unique_ptr<StudyGroupItemWidget> card(StandaloneSeriesGroupMode mode, const QString& title,
                                           const QString& text)
{
    auto widget = std::make_unique<StudyGroupItemWidget>(nullptr);
    widget->resize(2000, 60); // wide enough that nothing is elided
    StandaloneSeriesGroup group;
    group.mode = mode;
    group.title = title;
    group.description = text;
    group.latestStudyDate = text;
    group.seriesCount = 1;
    group.imageCount = 1;
    widget->update(group);
    widget->show(); // lays the labels out at the card's width, so the texts are not elided
    QCoreApplication::processEvents();
    return widget;
}

// The card elides its lines to their width: a literal prefix and an ellipsis read as the text.
QString unelided(const QString& shown, const QString& text)
{
    if (shown.endsWith(QChar(0x2026)) && shown.size() > 1 && text.startsWith(shown.chopped(1)))
        return text;
    return shown;
}

Shown cardTitle(const QString& text)
{
    auto widget = card(StandaloneSeriesGroupMode::Study, text, QString());
    auto* label = widget->findChild<QLabel*>(QStringLiteral("studyGroupTitle"));
    return {std::move(widget), [label, text] { return unelided(shownText(label), text); }};
}

Shown cardTitleToolTip(const QString& text)
{
    auto widget = card(StandaloneSeriesGroupMode::Study, text, QString());
    auto* label = widget->findChild<QLabel*>(QStringLiteral("studyGroupTitle"));
    return {std::move(widget), [label] { return shownToolTip(label); }};
}

Shown cardDate(const QString& text)
{
    auto widget = card(StandaloneSeriesGroupMode::Study, QStringLiteral("t"), text);
    auto* label = widget->findChild<QLabel*>(QStringLiteral("studyGroupDate"));
    return {std::move(widget), [label] { return shownText(label); }};
}

Shown cardDescriptionLine(const QString& text)
{
    auto widget = card(StandaloneSeriesGroupMode::Modality, QStringLiteral("t"), text);
    auto* label = widget->findChild<QLabel*>(QStringLiteral("studyGroupModalities"));
    return {std::move(widget), [label, text] { return unelided(shownText(label), text); }};
}

Shown cardDescriptionToolTip(const QString& text)
{
    auto widget = card(StandaloneSeriesGroupMode::Modality, QStringLiteral("t"), text);
    auto* label = widget->findChild<QLabel*>(QStringLiteral("studyGroupModalities"));
    return {std::move(widget), [label] { return shownToolTip(label); }};
}

Shown dialogText(const QString& text, bool title)
{
    app::standalone::ui::StandaloneMessageDialogOptions options;
    options.title = title ? text : QStringLiteral("Title");
    options.message = title ? QStringLiteral("Message") : text;
    auto dialog = std::make_unique<app::standalone::ui::StandaloneMessageDialog>(options, nullptr);
    auto* label = dialog->findChild<QLabel*>(title ? QStringLiteral("standaloneMessageDialogTitle")
                                                   : QStringLiteral("standaloneMessageDialogMessage"));
    return {std::move(dialog), [label] { return shownText(label); }};
}

Shown toastMessage(const QString& text)
{
    auto anchor = std::make_unique<QWidget>();
    anchor->resize(600, 400);
    app::standalone::ui::ToastWidget::showToast(anchor.get(), text, app::standalone::ui::ToastOptions{0, 0, -1, {}});
    QWidget* root = anchor.get();
    return {std::move(anchor), [root, text] {
                QLabel* label = labelShowing(*root, text);
                return label ? shownText(label) : QStringLiteral("<no label>");
            }};
}

} // namespace

TEST(OutsideText, WidgetsShowMarkupLiterally)
{
    const struct {
        const char* name;
        std::function<Shown(const QString&)> make;
    } widgets[] = {
        {"stack overlay patient name",
         [](const QString& t) {
             return overlayLine<StackViewportLeftTopOverlay>(t, &StackViewportLeftTopOverlayData::patientName);
         }},
        {"stack overlay patient id",
         [](const QString& t) {
             return overlayLine<StackViewportLeftTopOverlay>(t, &StackViewportLeftTopOverlayData::patientId,
                                                             QStringLiteral("ID: "));
         }},
        {"stack overlay series description",
         [](const QString& t) {
             return overlayLine<StackViewportRightTopOverlay>(t, &StackViewportRightTopOverlayData::seriesDescription);
         }},
        {"stack overlay series date and time",
         [](const QString& t) {
             return overlayLine<StackViewportRightTopOverlay>(t, &StackViewportRightTopOverlayData::seriesDateTime);
         }},
        {"stack overlay modality",
         [](const QString& t) {
             return overlayLine<StackViewportRightTopOverlay>(t, &StackViewportRightTopOverlayData::modality);
         }},
        {"study card title", cardTitle},
        {"study card title tool tip", cardTitleToolTip},
        {"study card date", cardDate},
        {"study card description line", cardDescriptionLine},
        {"study card description tool tip", cardDescriptionToolTip},
        {"message dialog title", [](const QString& t) { return dialogText(t, true); }},
        {"message dialog message", [](const QString& t) { return dialogText(t, false); }},
        {"toast message", toastMessage},
    };
    const QString texts[] = {
        QStringLiteral("<b>x</b>"),
        QStringLiteral("<img src=\"file:///etc/hostname\">"),
        QStringLiteral("a &amp; b < c"),
    };
    for (const auto& widget : widgets) {
        for (const QString& text : texts) {
            SCOPED_TRACE(std::string(widget.name) + ": " + text.toStdString());
            const Shown shown = widget.make(text);
            EXPECT_EQ(shown.read(), text);
        }
    }
}
