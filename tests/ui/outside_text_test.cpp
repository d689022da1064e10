// Patient, study and series texts and message texts come from outside the program: the
// widgets that show them must show them literally, never as markup.

#include "ui/stack_viewport_left_top_overlay.h"
#include "ui/stack_viewport_right_top_overlay.h"
#include "ui/standalone_info_panel_view.h"
#include "ui/standalone_message_dialog.h"
#include "ui/study_group_item_widget.h"
#include "ui/toast_widget.h"
#include "services/language_service.h"
#include "services/models/display_set.h"

#include "shown_text.h"
#include "support/reading_order.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

using velmora::test::shownText;
using velmora::test::shownToolTip;
using velmora::test::readsInStoredOrder;
using velmora::test::withoutIsolates;

namespace {

// Where the text ends up and how it reads there.
struct Shown {
    // Keeps the widget tree alive for `read`, whose lambdas hold raw pointers to labels inside it.
    // Moving the `unique_ptr` leaves the widget at the same address, so those pointers stay good
    // until the `Shown` is destroyed.
    std::unique_ptr<QWidget> owner;
    // Runs after the builder has returned, so a lambda may capture only copies and pointers into
    // `owner`, never references to the builder's locals.
    std::function<QString()> read;
};

// The visible label that holds the text, as it stands or escaped for a markup line; bidi controls
// of the text may have been isolated or dropped there.
QLabel* labelShowing(QWidget& root, const QString& fragment)
{
    // The search key is the text less its bidi controls: U+202E followed by "gpj.zip" is looked up
    // as "gpj.zip". A label that still holds the override is found as well, so the test's
    // comparison reports it rather than a failed lookup.
    QString plain;
    for (const QChar c : fragment) {
        if (!velmora::test::isBidiFormatCharacter(c))
            plain.append(c);
    }
    // `isHidden()` is used because `isVisible()` also needs each ancestor to be shown, and the
    // overlays are searched without ever being shown. The first match wins; an empty fragment
    // matches the first label that is not hidden.
    for (QLabel* label : root.findChildren<QLabel*>()) {
        const QString text = withoutIsolates(label->text());
        if (!label->isHidden() && (text.contains(plain) || text.contains(plain.toHtmlEscaped())))
            return label;
    }
    return nullptr;
}

// One field of a stack overlay's record set to the text; what its line shows after the prefix.
template <typename Overlay, typename Data>
Shown overlayLine(const QString& text, std::optional<QString> Data::*field, const QString& prefix = QString())
{
    // Only the chosen field of the record is filled; the others keep their defaults. That is what
    // lets the fallback below take a single visible label as the field's line.
    auto overlay = std::make_unique<Overlay>(nullptr);
    Data data;
    data.*field = text;
    overlay->update(data);
    QLabel* label = labelShowing(*overlay, text);
    // Needed for text such as "Chest\r\nCT": its line is expected to read "Chest CT", which does
    // not contain the stored string.
    if (!label) {
        // A text shown otherwise than stored (on one line): the record's only line.
        const QList<QLabel*> shown = overlay->template findChildren<QLabel*>();
        // With no visible label, or with several, none is picked and `read` gives "<no label>",
        // which fails the comparison instead of testing the wrong line.
        const auto visible = std::count_if(shown.cbegin(), shown.cend(), [](QLabel* l) { return !l->isHidden(); });
        if (visible == 1)
            label = *std::find_if(shown.cbegin(), shown.cend(), [](QLabel* l) { return !l->isHidden(); });
    }
    // The prefix is cut by length alone, not compared: with "ID: " the first four characters go
    // and "ID: 42" reads "42". The prefix passed in must therefore be as long as the one the
    // overlay writes.
    return {std::move(overlay), [label, prefix] {
                return label ? shownText(label).mid(prefix.size()) : QStringLiteral("<no label>");
            }};
}

// Fills both the description and the date with the same text, so one builder serves the date and
// the description helpers; the mode and the label name they choose decide which one is read.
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
    // "Chest C…" for "Chest CT" counts as the whole text, since "Chest C" is its beginning. A lone
    // ellipsis is refused, because the empty prefix left of it would match any text. An escaped
    // "&lt;b…" is no beginning of "<b>x</b>", so it is returned as it is and the test fails.
    if (shown.endsWith(QChar(0x2026)) && shown.size() > 1 && text.startsWith(shown.chopped(1)))
        return text;
    return shown;
}

// The label is looked up before `widget` is moved from, as the local pointer is null afterwards.
// The lookup goes by object name, so renaming the label in the card breaks this helper.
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

// The title is a fixed "t", so the text under test can come only from the field being read. The
// date is compared without the allowance for elision.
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

// Reads the tip of the same label as the description line, but without `unelided`: a tip cut short
// must fail.
Shown cardDescriptionToolTip(const QString& text)
{
    auto widget = card(StandaloneSeriesGroupMode::Modality, QStringLiteral("t"), text);
    auto* label = widget->findChild<QLabel*>(QStringLiteral("studyGroupModalities"));
    return {std::move(widget), [label] { return shownToolTip(label); }};
}

// `title` selects both the option that receives the text and the label that is read; the other
// option gets a fixed word, so a mix-up of the two shows as a wrong text.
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
    // Taken before the move: the braces below are evaluated left to right, so `anchor` is already
    // null when the lambda is made.
    QWidget* root = anchor.get();
    // The label is searched for at reading time, among the anchor's descendants, so the toast must
    // live under the anchor to be found.
    return {std::move(anchor), [root, text] {
                QLabel* label = labelShowing(*root, text);
                return label ? shownText(label) : QStringLiteral("<no label>");
            }};
}

// The information panel's series name: the value beside its row title.
Shown infoPanelSeriesName(const QString& text)
{
    auto panel = std::make_unique<app::standalone::ui::StandaloneInfoPanelView>(nullptr);
    panel->resize(2000, 800); // wide enough that nothing is elided
    services::models::DisplaySet displaySet;
    displaySet.seriesDescription = text;
    panel->updateInformation(displaySet, QString());
    panel->show();
    QCoreApplication::processEvents();
    // The row is found by its title in the language in force now, which must be the one the panel
    // filled its labels with. If no label matches, `read` gives "<no label>".
    const QString title = services::LanguageService::instance().text(QStringLiteral("right.info.seriesName"));
    QLabel* value = nullptr;
    for (QLabel* label : panel->findChildren<QLabel*>()) {
        if (label->text() != title)
            continue;
        // Relies on each row having a parent of its own with just the title and the value in it.
        // If there were more labels, the last one found would be taken.
        for (QLabel* sibling : label->parentWidget()->findChildren<QLabel*>()) {
            if (sibling != label)
                value = sibling;
        }
    }
    return {std::move(panel), [value] { return value ? shownText(value) : QStringLiteral("<no label>"); }};
}

// Every place that shows outside text; dicomText marks those showing texts read from DICOM files.
struct Place {
    const char* name;
    // Builds a new widget at each call, so no text or state carries over from one case to the
    // next.
    std::function<Shown(const QString&)> make;
    // Places without this mark are tested for markup only; the bidi and line break tests skip
    // them.
    bool dicomText;
    bool toolTip = false; // a tool tip shows the whole text, breaks included
};

// The tests loop over this table, so a new widget that shows outside text is covered by adding a
// row here with the right flags.
std::vector<Place> places()
{
    return {
        {"stack overlay patient name",
         [](const QString& t) {
             return overlayLine<StackViewportLeftTopOverlay>(t, &StackViewportLeftTopOverlayData::patientName);
         },
         true},
        {"stack overlay patient id",
         [](const QString& t) {
             return overlayLine<StackViewportLeftTopOverlay>(t, &StackViewportLeftTopOverlayData::patientId,
                                                             QStringLiteral("ID: "));
         },
         true},
        {"stack overlay series description",
         [](const QString& t) {
             return overlayLine<StackViewportRightTopOverlay>(t, &StackViewportRightTopOverlayData::seriesDescription);
         },
         true},
        {"stack overlay series date and time",
         [](const QString& t) {
             return overlayLine<StackViewportRightTopOverlay>(t, &StackViewportRightTopOverlayData::seriesDateTime);
         },
         true},
        {"stack overlay modality",
         [](const QString& t) {
             return overlayLine<StackViewportRightTopOverlay>(t, &StackViewportRightTopOverlayData::modality);
         },
         true},
        {"study card title", cardTitle, true},
        {"study card title tool tip", cardTitleToolTip, true, true},
        {"study card date", cardDate, false},
        {"study card description line", cardDescriptionLine, true},
        {"study card description tool tip", cardDescriptionToolTip, true, true},
        {"message dialog title", [](const QString& t) { return dialogText(t, true); }, false},
        {"message dialog message", [](const QString& t) { return dialogText(t, false); }, false},
        {"toast message", toastMessage, false},
        {"information panel series name", infoPanelSeriesName, true},
    };
}

} // namespace

TEST(OutsideText, WidgetsShowMarkupLiterally)
{
    // Each text changes if it is treated as markup: "<b>x</b>" would read "x", the image tag would
    // leave no text, and "&amp;" would turn into "&".
    const QString texts[] = {
        QStringLiteral("<b>x</b>"),
        QStringLiteral("<img src=\"file:///etc/hostname\">"),
        QStringLiteral("a &amp; b < c"),
    };
    for (const Place& widget : places()) {
        for (const QString& text : texts) {
            SCOPED_TRACE(std::string(widget.name) + ": " + text.toStdString());
            const Shown shown = widget.make(text);
            // Compared without stripping isolates, so nothing may be added to a text that has no
            // bidi controls.
            EXPECT_EQ(shown.read(), text);
        }
    }
}

TEST(OutsideText, BidiOverridesFromDicomTextsReadInTheirStoredOrder)
{
    // "\u202Egpj.zip" shown as it stands reads "piz.jpg".
    const QString stored = QString(QChar(0x202E)) + QStringLiteral("gpj.zip");
    ASSERT_FALSE(readsInStoredOrder(stored, QFont())) << "the raw text must read reversed, or this shows nothing";
    for (const Place& place : places()) {
        if (!place.dicomText)
            continue;
        SCOPED_TRACE(place.name);
        const Shown shown = place.make(stored);
        const QString text = shown.read();
        // Both checks are needed: this one proves that the override is gone and no other character
        // is lost, the next that the text, with any isolates still in it, is laid out in stored
        // order.
        EXPECT_EQ(withoutIsolates(text), QStringLiteral("gpj.zip"));
        EXPECT_TRUE(readsInStoredOrder(text, QFont())) << text.toStdString();
    }
}

TEST(OutsideText, BreaksAndControlCharactersOfDicomTextsShowAsSpacesOnOneLine)
{
    const struct {
        const char* name;
        // A run of breaks or controls becomes one space, and none is left at the ends: A, 0x01,
        // 0x1B, B, 0x7F gives "A B". That literal is split before the B because B is a hex digit
        // and would otherwise be read as part of the escape.
        QString stored;
        QString shown;
    } cases[] = {
        {"CR LF", QStringLiteral("Chest\r\nCT"), QStringLiteral("Chest CT")},
        {"LF alone and a tab", QStringLiteral("A\nB\tC"), QStringLiteral("A B C")},
        {"control characters", QStringLiteral("A\x01\x1B" "B\x7F"), QStringLiteral("A B")},
        {"line and paragraph separators", QStringLiteral("A\u2028B\u2029C"), QStringLiteral("A B C")},
        {"breaks at the ends", QStringLiteral("\r\nA B\r\n"), QStringLiteral("A B")},
    };
    for (const Place& place : places()) {
        // Tool tips are left out because they keep the breaks of the text.
        if (!place.dicomText || place.toolTip)
            continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(place.name) + ": " + c.name);
            const Shown shown = place.make(c.stored);
            // Isolates are stripped first, as a place may wrap the text in them without changing
            // what is seen.
            EXPECT_EQ(withoutIsolates(shown.read()), c.shown);
        }
    }
}
