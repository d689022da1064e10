/*
 * Shows the measurement list as scrollable cards and updates them while disturbing the user's note
 * editing as little as possible. updateMeasurements stores the list, restyles the selection and
 * compares a text signature of the list with the last one; only a difference leads to
 * refreshMeasurementCards. There the cards, kept by record id, are created, rebuilt, rewritten in
 * place, moved or removed as their own signatures require. Cards report selection, note and delete
 * actions through callbacks copied when they are built. A change of language discards all cards
 * and builds them again.
 */
#include "ui/standalone_measurement_panel_view.h"

#include "common/utils/one_line_text.h"
#include "common/utils/resource_paths.h"
#include "services/language_service.h"
#include "ui/plain_text.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSpacerItem>
#include <QStyle>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

namespace models = standalone::services::models;
using models::MeasurementDisplayValue;
using models::MeasurementRecord;

using NoteChangedCallback = std::function<void(const QString&, const QString&)>;
using RecordCallback = std::function<void(const QString&)>;

namespace {

QString uiText(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

// ---- Signatures -------------------------------------------------------------------------------

QList<MeasurementDisplayValue> buildDisplayValues(const MeasurementRecord& record);

// Joins the texts and numbers a card displays, with values in their displayed, rounded form: a
// change too small to alter the second decimal leaves the signature equal. The note and the
// selection are not part of it, so neither causes a refresh; the selection is restyled by
// applyMeasurementCardSelectionStyles.
QString measurementCardSignature(const MeasurementRecord& record)
{
    QStringList parts{record.id, record.annotationData.toolName, record.instanceData.seriesDescription};
    for (const MeasurementDisplayValue& value : buildDisplayValues(record)) {
        parts.append(value.key);
        parts.append(value.value);
    }
    parts.append(QString::number(record.instanceData.seriesNumber));
    parts.append(QString::number(record.instanceData.instanceNumber));
    parts.append(record.unstorable ? QStringLiteral("unstorable") : QString());
    // The separator keeps neighbouring fields apart: tool "ab" with description "c" must not look
    // the same as tool "a" with description "bc".
    return parts.join(QChar(0x1F));
}

// Covers what createMeasurementCard builds once and the in-place update cannot rewrite. The values
// are absent, so when only they change this text stays equal and the card, with its note editor,
// can be kept. A new displayed field that is not rewritten in place has to be added both here and
// in measurementCardSignature.
QString measurementCardStaticSignature(const MeasurementRecord& record)
{
    return QStringList{record.id, record.annotationData.toolName, record.instanceData.seriesDescription,
                       QString::number(record.instanceData.seriesNumber),
                       QString::number(record.instanceData.instanceNumber),
                       record.unstorable ? QStringLiteral("unstorable") : QString()}
        .join(QChar(0x1F));
}

// The loading flag belongs to it because an empty list shows the empty text only when it is not
// loading. Even without records the result is "loading" or "ready" and not an empty string, so it
// always differs from a cleared listSignature.
QString measurementListSignature(const models::MeasurementListData& list)
{
    QStringList parts{list.loading ? QStringLiteral("loading") : QStringLiteral("ready")};
    for (const MeasurementRecord& record : list.records)
        parts.append(measurementCardSignature(record));
    return parts.join(QChar(0x1E));
}

// ---- Display values ---------------------------------------------------------------------------

QString withUnit(double value, const QString& unit, int decimals)
{
    // 12.5 with the unit "mm" and two decimals gives "12.50 mm". The two-argument form of arg
    // fills both places in one pass, so a percent sign in the unit is not taken for a placeholder.
    const QString number = QString::number(value, 'f', decimals);
    return unit.isEmpty() ? number : QStringLiteral("%1 %2").arg(number, unit);
}

// Lists the values in display order and leaves out those the record has no number for. The result
// feeds both the pills and the card signature, so a value appearing or vanishing is noticed as a
// change.
QList<MeasurementDisplayValue> buildDisplayValues(const MeasurementRecord& record)
{
    const models::MeasurementCachedStat& stat = record.annotationData.cachedStat;
    const QString& tool = record.annotationData.toolName;
    QList<MeasurementDisplayValue> values;
    // Captions in the user's language; the cards are rebuilt when it changes.
    const auto add = [&values](const char* key, const std::optional<double>& number, const QString& unit) {
        if (number)
            values.append({uiText(key), withUnit(*number, unit, 2)});
    };
    // An angle record ends here: its other statistics are not shown even if they are filled.
    if (tool == QLatin1String("Angle")) {
        add("right.measurement.value.angle", stat.angle, QStringLiteral("\u00B0"));
        return values;
    }
    add(tool == QLatin1String("Bidirectional") ? "right.measurement.value.longAxis" : "right.measurement.value.length",
        stat.length, stat.unit);
    // Width and radius can carry units of their own. When one is empty the general unit stands in,
    // so a width of 8 with the unit mm reads "8.00 mm".
    add("right.measurement.value.shortAxis", stat.width, stat.widthUnit.isEmpty() ? stat.unit : stat.widthUnit);
    add("right.measurement.value.diameter", stat.diameter, stat.unit);
    add("right.measurement.value.radius", stat.radius, stat.radiusUnit.isEmpty() ? stat.unit : stat.radiusUnit);
    add("right.measurement.value.area", stat.area, stat.areaUnit);
    add("right.measurement.value.mean", stat.mean, stat.modalityUnit);
    add("right.measurement.value.max", stat.max, stat.modalityUnit);
    add("right.measurement.value.min", stat.min, stat.modalityUnit);
    add("right.measurement.value.stdDev", stat.stdDev, stat.modalityUnit);
    return values;
}

// Undoes withUnit for display, so number and unit can be styled differently. The text is cut at
// its last space: "12.50 mm" gives "12.50" and "mm", while "12.50" gives itself and an empty unit.
std::pair<QString, QString> splitDisplayValueLabel(const QString& text)
{
    const QString trimmed = text.trimmed();
    const qsizetype space = trimmed.lastIndexOf(QLatin1Char(' '));
    if (space > 0)
        return {trimmed.left(space), trimmed.mid(space + 1)};
    return {trimmed, QString()};
}

// ---- Small widgets ----------------------------------------------------------------------------

QLabel* createPlainLabel(QWidget* parent, const QString& text, const QString& styleSheet)
{
    auto* label = new QLabel(text, parent);
    // Plain text has to be set, since a QLabel otherwise guesses the format and could render tags
    // inside a series description as markup.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(styleSheet);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    return label;
}

QLabel* createContextKeyLabel(QWidget* parent, const QString& text)
{
    QLabel* label =
        createPlainLabel(parent, text, QStringLiteral("color: #8D98A8; font-size: 11px; font-weight: 700; background: transparent;"));
    label->setFixedHeight(18);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

// A one-line label that shows as much of its text as fits, cut at the right.
class ElidedLabel : public QLabel {
public:
    // The full text is held apart because the label's own text is the shortened form. Each resize
    // cuts the full text afresh, so widening the label brings letters back. The card gives this
    // label the horizontal policy Ignored, so the length of the text does not steer the width it
    // is cut to.
    ElidedLabel(const QString& text, QWidget* parent)
        : QLabel(parent)
        , fullText(text)
    {
        setTextFormat(Qt::PlainText);
        updateElidedText();
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        updateElidedText();
    }

private:
    void updateElidedText() { setText(fontMetrics().elidedText(fullText, Qt::ElideRight, std::max(0, width()))); }

    QString fullText;
};

// Recolours an icon while keeping its shape. The result is an empty pixmap when the file is not
// found or cannot be drawn, so callers test for that before using it.
QPixmap tintedIconPixmap(const QString& iconFileName, const QSize& size, const QColor& color)
{
    const QString path = common::utils::resolveIconPath(iconFileName);
    const QIcon icon = path.isEmpty() ? QIcon() : QIcon(path);
    if (icon.isNull())
        return {};
    const QPixmap source = icon.pixmap(size, QIcon::Normal, QIcon::Off);
    if (source.isNull())
        return {};
    QPixmap tinted(source.size());
    // The size is in device pixels, so the ratio has to be copied before painting: a 28 pixel
    // source at ratio 2 is then drawn 14 units wide and fills the target exactly.
    tinted.setDevicePixelRatio(source.devicePixelRatio());
    tinted.fill(Qt::transparent);
    QPainter painter(&tinted);
    painter.drawPixmap(0, 0, source);
    // SourceIn keeps the alpha of what is already painted and takes the colour from the fill, so
    // only the icon's own shape is tinted. Without it the fill would give a solid square.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(tinted.rect(), color);
    painter.end();
    return tinted;
}

QString textButtonStyle(bool primary)
{
    return QStringLiteral("QPushButton {  background: transparent;  border: none;  color: %1;  font-size: 12px;  "
                          "font-weight: 600;  padding: 0 2px;}QPushButton:hover { color: %2; }")
        .arg(primary ? QStringLiteral("#20D7E5") : QStringLiteral("#8D98A8"),
             primary ? QStringLiteral("#58F0FF") : QStringLiteral("#D7DCE2"));
}

// Adds 12 pixels of room to the text and never goes below 38: a text 20 pixels wide gives 38, one
// of 40 gives 52. Long translations thus widen the button instead of being cut.
int compactTextButtonWidth(const QString& text)
{
    const QPushButton probe;
    return std::max(38, probe.fontMetrics().horizontalAdvance(text) + 12);
}

QToolButton* createIconToolButton(QWidget* parent, const QString& objectName, const QString& iconFileName,
                                  const QColor& color, const QString& toolTip)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setFixedSize(22, 22);
    button->setCursor(Qt::PointingHandCursor);
    // A click leaves the keyboard focus where it is, so the button does not take it from a note
    // editor.
    button->setFocusPolicy(Qt::NoFocus);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setIconSize(QSize(14, 14));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button->setToolTip(toolTip);
    button->setStyleSheet(QStringLiteral(
        "QToolButton {  background: transparent;  border: 1px solid transparent;  border-radius: 4px;  padding: 0;}"
        "QToolButton:hover {  background-color: rgba(32, 215, 229, 0.08);  border-color: rgba(32, 215, 229, 0.22);}"
        "QToolButton:pressed { background-color: rgba(32, 215, 229, 0.14); }"
        "QToolButton:disabled { color: #4F5963; }"));
    const QPixmap pixmap = tintedIconPixmap(iconFileName, QSize(14, 14), color);
    // Without a pixmap the button has no picture, but it keeps its tooltip and still works.
    if (!pixmap.isNull())
        button->setIcon(QIcon(pixmap));
    return button;
}

QString toolIconFileName(const QString& toolName)
{
    // Built once, on the first call. Names are compared exactly, including case, and a tool that
    // is not listed gets the arrow icon.
    static const QList<std::pair<QString, QString>> icons = {
        {QStringLiteral("Length"), QStringLiteral("standalone_tool_length.svg")},
        {QStringLiteral("Bidirectional"), QStringLiteral("tool_bidirectional.svg")},
        {QStringLiteral("EllipticalROI"), QStringLiteral("standalone_tool_elliptical.svg")},
        {QStringLiteral("CircleROI"), QStringLiteral("standalone_tool_circle.svg")},
        {QStringLiteral("RectangleROI"), QStringLiteral("standalone_tool_rectangle.svg")},
        {QStringLiteral("SplineROI"), QStringLiteral("standalone_tool_spline_roi.svg")},
        {QStringLiteral("Angle"), QStringLiteral("standalone_tool_angle.svg")},
    };
    for (const auto& [name, file] : icons) {
        if (name == toolName)
            return file;
    }
    return QStringLiteral("tool_arrow.svg");
}

// ---- Card -------------------------------------------------------------------------------------

class MeasurementCardWidget : public QWidget {
public:
    // Keeps the record's id, not the record, so a click still names the right measurement after
    // the list data has been replaced.
    MeasurementCardWidget(QWidget* parent, QString id, RecordCallback selected)
        : QWidget(parent)
        , recordId(std::move(id))
        , selectedCallback(std::move(selected))
    {
        // The selection style sheet paints the card's own background.
        setAttribute(Qt::WA_StyledBackground, true);
    }

protected:
    // Selects the record when the left button is released inside the card. A press that is dragged
    // out and released elsewhere selects nothing.
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        const QPoint position = event->position().toPoint();
        if (event->button() == Qt::LeftButton && rect().contains(position)) {
            bool overControl = false;
            // Walks from the widget under the pointer up to the card, because the hit is often an
            // inner part: over a text edit it is the viewport, and only its parent is the
            // QTextEdit. Buttons and the note editor do their own work, so a click on them must
            // not count as a click on the card.
            for (QWidget* widget = childAt(position); widget && widget != this; widget = widget->parentWidget()) {
                if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QTextEdit*>(widget)) {
                    overControl = true;
                    break;
                }
            }
            // The callback may lead back into a refresh that drops this very card. The card is
            // used again below, so its removal has to go through deleteLater, as it does in this
            // panel.
            if (!overControl && selectedCallback)
                selectedCallback(recordId);
        }
        QWidget::mouseReleaseEvent(event);
    }

private:
    QString recordId;
    RecordCallback selectedCallback;
};

// Sets the colours for one selection state. The property records which state was applied, and
// applyMeasurementCardSelectionStyles reads it to skip cards that need no change. The selectors go
// by object name, so the card must be named measurementCard for them to match.
void applyCardSelectedStyle(QWidget* card, bool selected)
{
    card->setProperty("measurementRecordSelected", selected);
    card->setStyleSheet(
        QStringLiteral("QWidget#measurementCard {  background-color: %1;  border: 1px solid %2;  border-radius: 6px;}"
                       "QWidget#measurementCard:hover {  background-color: #252B31;  border: 1px solid %3;}")
            .arg(selected ? QStringLiteral("#252B31") : QStringLiteral("#1F2326"),
                 selected ? QStringLiteral("#20D7E5") : QStringLiteral("#2A3036"),
                 selected ? QStringLiteral("#20D7E5") : QStringLiteral("#3B4650")));
    card->style()->unpolish(card);
    card->style()->polish(card);
    card->update();
}

// Puts one pill per value in column 0, the row number being the value's index. updateValuesInPlace
// relies on this arrangement and on the object names given here, so the two have to be changed
// together.
QWidget* createValuesGrid(QWidget* parent, const QList<MeasurementDisplayValue>& values)
{
    auto* grid = new QWidget(parent);
    grid->setObjectName(QStringLiteral("measurementValuesGrid"));
    grid->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setHorizontalSpacing(0);
    layout->setVerticalSpacing(2);
    // A record without values gets a single text in place of pills. Its different object name is
    // what later tells updateValuesInPlace that it cannot be rewritten.
    if (values.isEmpty()) {
        QLabel* label = createPlainLabel(grid, uiText("right.measurement.noValue"),
                                         QStringLiteral("color: #6F7A86; font-size: 12px; font-weight: 400; background: transparent;"));
        label->setObjectName(QStringLiteral("measurementValuelessLabel"));
        label->setFixedHeight(22);
        layout->addWidget(label, 0, 0);
        return grid;
    }
    for (int i = 0; i < values.size(); ++i) {
        auto* pill = new QWidget(grid);
        pill->setObjectName(QStringLiteral("measurementValuePill"));
        pill->setAttribute(Qt::WA_StyledBackground, true);
        pill->setFixedHeight(26);
        pill->setStyleSheet(QStringLiteral("QWidget#measurementValuePill {  background-color: rgba(255, 255, 255, 0.025);  "
                                           "border: 1px solid rgba(141, 152, 168, 0.10);  border-radius: 5px;}"));
        auto* row = new QHBoxLayout(pill);
        row->setContentsMargins(8, 2, 8, 2);
        row->setSpacing(10);
        QLabel* key = createPlainLabel(pill, values[i].key,
                                       QStringLiteral("color: #8894A3; font-size: 11px; font-weight: 500; background: transparent;"));
        key->setObjectName(QStringLiteral("measurementValueKeyLabel"));
        key->setFixedHeight(20);
        key->setMinimumWidth(64);
        key->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        row->addWidget(key, 0, Qt::AlignLeft | Qt::AlignVCenter);

        auto* box = new QWidget(pill);
        box->setStyleSheet(QStringLiteral("background: transparent;"));
        box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        auto* boxLayout = new QHBoxLayout(box);
        boxLayout->setContentsMargins(0, 0, 0, 0);
        boxLayout->setSpacing(4);
        // The stretch takes up the free width, so number and unit stay at the right edge.
        boxLayout->addStretch(1);
        const auto [number, unit] = splitDisplayValueLabel(values[i].value);
        QLabel* primary = createPlainLabel(box, number,
                                           QStringLiteral("color: #E2E8EF; font-size: 12px; font-weight: 500; background: transparent;"));
        primary->setObjectName(QStringLiteral("measurementValuePrimaryLabel"));
        primary->setFixedHeight(20);
        primary->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        boxLayout->addWidget(primary, 0, Qt::AlignRight | Qt::AlignVCenter);
        QLabel* unitLabel = createPlainLabel(box, unit,
                                             QStringLiteral("color: #8995A3; font-size: 10px; font-weight: 400; background: transparent;"));
        unitLabel->setObjectName(QStringLiteral("measurementValueUnitLabel"));
        unitLabel->setFixedHeight(18);
        unitLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The unit label is created even for an empty unit and merely hidden, so
        // updateValuesInPlace can fill and show it when a unit appears later.
        unitLabel->setVisible(!unit.isEmpty());
        boxLayout->addWidget(unitLabel, 0, Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(box, 1);
        layout->addWidget(pill, i, 0);
    }
    return grid;
}

// Swaps the grid for a new one at the same place in the card, leaving the header and the note
// editor alone. Used when the number of values changes, for example from one pill to three.
void replaceValuesGrid(QWidget* card, QWidget* oldGrid, const MeasurementRecord& record)
{
    auto* layout = qobject_cast<QBoxLayout*>(card->layout());
    if (!layout)
        return;
    // The place is read before the old grid is taken out, and an unknown grid ends the call before
    // a new one is created, so the card does not gain a stray child.
    const int index = layout->indexOf(oldGrid);
    if (index < 0)
        return;
    QWidget* grid = createValuesGrid(card, buildDisplayValues(record));
    layout->removeWidget(oldGrid);
    oldGrid->deleteLater();
    layout->insertWidget(index, grid);
}

// Switches one note view between reading and editing; each entry to or exit from editing comes
// through here. It takes the text from the editor itself, so callers have to set the text first.
// The buttons and the action row may be null, as the selection code looks them up by name.
void updateNoteEditingState(QTextEdit* editor, QToolButton* editButton, QToolButton* deleteButton,
                            QWidget* editActions, bool editing)
{
    if (!editor)
        return;
    // A note of blanks counts as empty. Outside editing an empty editor is hidden with height 0,
    // so a card without a note takes no extra room; editing always shows it, so there is somewhere
    // to type.
    const bool hasText = !editor->toPlainText().trimmed().isEmpty();
    editor->setVisible(hasText || editing);
    if (hasText || editing) {
        editor->setFixedHeight(58);
        editor->setReadOnly(!editing);
        editor->setCursorWidth(editing ? 1 : 0);
    } else {
        editor->setFixedHeight(0);
        editor->setReadOnly(true);
        editor->setCursorWidth(0);
    }
    const Qt::CursorShape shape = editing ? Qt::IBeamCursor : Qt::ArrowCursor;
    editor->setCursor(shape);
    editor->viewport()->setCursor(shape);
    // Has to follow setReadOnly, which sets interaction flags of its own and would leave a
    // read-only text selectable by mouse.
    editor->setTextInteractionFlags(editing ? Qt::TextEditorInteraction : Qt::NoTextInteraction);
    // The first property drives the style sheet's editing rule, and a dynamic property takes
    // effect only after the style is applied anew below. The second one is read by the refresh and
    // by the selection code to learn whether the note is being edited.
    editor->setProperty("editing", editing);
    editor->setProperty("measurementNoteEditing", editing);
    editor->style()->unpolish(editor);
    editor->style()->polish(editor);
    editor->viewport()->update();

    // The selection is cleared in both directions, so no highlighted text stays behind in a closed
    // note. For editing, the cursor goes to the end so typing continues the note, and focus is set
    // once the editor accepts input.
    QTextCursor cursor = editor->textCursor();
    cursor.clearSelection();
    if (editing) {
        cursor.movePosition(QTextCursor::End);
        editor->setTextCursor(cursor);
        editor->setFocus();
    } else {
        editor->setTextCursor(cursor);
        editor->clearFocus();
    }
    if (editButton) {
        // The wording follows the text: a card with a note offers to edit it, one without offers
        // to add one.
        editButton->setToolTip(hasText ? uiText("right.measurement.editNote") : uiText("right.measurement.addNote"));
        editButton->setVisible(!editing);
    }
    if (deleteButton)
        deleteButton->setVisible(!editing);
    if (editActions)
        editActions->setVisible(editing);
}

// Builds the note editor with its buttons and wires them up. A card that is rebuilt while its note
// is being edited passes editing as true with the unsaved text in pendingNote; otherwise
// pendingNote is ignored and the record's note is shown.
QWidget* createNoteView(QWidget* parent, const MeasurementRecord& record, const NoteChangedCallback& noteChanged,
                        const RecordCallback& selected, const RecordCallback& deleteRequested, bool editing,
                        const QString& pendingNote)
{
    auto* container = new QWidget(parent);
    container->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    auto* editor = new QTextEdit(container);
    editor->setObjectName(QStringLiteral("measurementNoteEdit"));
    editor->setFixedHeight(58);
    // These settings are only a starting point; the updateNoteEditingState call at the end of this
    // function brings the editor into its real state.
    editor->setReadOnly(true);
    // Pasted text loses its formatting, which fits a note that is read back as plain text.
    editor->setAcceptRichText(false);
    editor->setCursorWidth(0);
    editor->setCursor(Qt::ArrowCursor);
    editor->setTextInteractionFlags(Qt::NoTextInteraction);
    editor->setProperty("editing", false);
    editor->setProperty("measurementNoteEditing", false);
    editor->setPlaceholderText(uiText("right.measurement.notePlaceholder"));
    editor->setStyleSheet(QStringLiteral(
        "QTextEdit {  background-color: #181C20;  border: 1px solid #303842;  border-radius: 5px;  color: #8D98A8;  "
        "font-size: 12px;  padding: 8px;}QTextEdit[editing=\"true\"] {  color: #D7DCE2;  border-color: #48515C;}"));
    editor->setPlainText(editing ? pendingNote : record.note);

    auto* actionRow = new QWidget(container);
    actionRow->setFixedHeight(22);
    actionRow->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* actionLayout = new QHBoxLayout(actionRow);
    actionLayout->setContentsMargins(0, 0, 0, 0);
    actionLayout->setSpacing(6);
    actionLayout->addStretch(1);
    // Gets no tooltip here because updateNoteEditingState chooses it by whether there is a note.
    QToolButton* editButton = createIconToolButton(actionRow, QStringLiteral("measurementNoteEditButton"),
                                                   QStringLiteral("icon_edit.svg"), QColor(QStringLiteral("#20D7E5")),
                                                   QString());
    QToolButton* deleteButton = createIconToolButton(actionRow, QStringLiteral("measurementDeleteButton"),
                                                     QStringLiteral("icon_trash2.svg"), QColor(QStringLiteral("#F56C6C")),
                                                     uiText("right.measurement.deleteRecord"));
    auto* editActions = new QWidget(actionRow);
    editActions->setObjectName(QStringLiteral("measurementNoteEditActions"));
    editActions->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* editActionsLayout = new QHBoxLayout(editActions);
    editActionsLayout->setContentsMargins(0, 0, 0, 0);
    editActionsLayout->setSpacing(10);
    const auto textButton = [editActions](const QString& text, bool primary) {
        auto* button = new QPushButton(text, editActions);
        button->setFixedSize(compactTextButtonWidth(text), 22);
        button->setCursor(Qt::PointingHandCursor);
        button->setFocusPolicy(Qt::NoFocus);
        button->setStyleSheet(textButtonStyle(primary));
        return button;
    };
    QPushButton* cancelButton = textButton(uiText("right.measurement.cancel"), false);
    QPushButton* confirmButton = textButton(uiText("right.measurement.confirm"), true);
    cancelButton->setObjectName(QStringLiteral("measurementNoteCancelButton"));
    confirmButton->setObjectName(QStringLiteral("measurementNoteConfirmButton"));
    editActionsLayout->addWidget(cancelButton);
    editActionsLayout->addWidget(confirmButton);
    editActions->hide();
    for (QWidget* widget : {static_cast<QWidget*>(editButton), static_cast<QWidget*>(deleteButton), editActions})
        actionLayout->addWidget(widget, 0, Qt::AlignRight | Qt::AlignVCenter);

    layout->addWidget(actionRow);
    layout->addWidget(editor);

    // Shared between the cancel and confirm handlers, which each hold a copy of the pointer.
    // Confirming changes the one string, so a later cancel goes back to the last confirmed note
    // and not to the one the card was built with.
    auto savedNote = std::make_shared<QString>(record.note);
    const QString recordId = record.id;
    // The handlers capture the widgets by pointer. They belong to the same container as the
    // editor, which is the connections' context object, so they go away together.
    QObject::connect(editButton, &QToolButton::clicked, editor, [=]() {
        // The record is selected before editing starts, because
        // applyMeasurementCardSelectionStyles closes the editor of a record that is not selected.
        // In the reverse order, a list update during the callback could still see this record
        // unselected and end the editing at once.
        if (selected)
            selected(recordId);
        updateNoteEditingState(editor, editButton, deleteButton, editActions, true);
    });
    QObject::connect(deleteButton, &QToolButton::clicked, editor, [=]() {
        // The card does not remove itself; it disappears when a later list no longer contains the
        // record.
        if (deleteRequested)
            deleteRequested(recordId);
    });
    // Restores the last confirmed text before leaving the editing state, since that step decides
    // from the text whether the editor stays visible.
    QObject::connect(cancelButton, &QPushButton::clicked, editor, [=]() {
        editor->setPlainText(*savedNote);
        updateNoteEditingState(editor, editButton, deleteButton, editActions, false);
    });
    QObject::connect(confirmButton, &QPushButton::clicked, editor, [=]() {
        *savedNote = editor->toPlainText().trimmed();
        // The trimmed form is put back, so the card shows exactly what is reported: "  ok "
        // becomes "ok". A note of blanks becomes empty and the editor closes up.
        editor->setPlainText(*savedNote);
        updateNoteEditingState(editor, editButton, deleteButton, editActions, false);
        // Reported last, when the view has already left the editing state, so an update caused by
        // the callback does not find the note still open. The report is made even if the text did
        // not change.
        if (noteChanged)
            noteChanged(recordId, *savedNote);
    });
    // Runs after the text and the buttons are in place, because it derives their visibility from
    // both the text and the editing flag.
    updateNoteEditingState(editor, editButton, deleteButton, editActions, editing);
    return container;
}

// Builds a complete card from top to bottom: header, context row, warning if the record cannot be
// stored, values and note. Placing the card in the list and registering it under its id are left
// to the caller.
QWidget* createMeasurementCard(QWidget* parent, const MeasurementRecord& record, const NoteChangedCallback& noteChanged,
                               const RecordCallback& selected, const RecordCallback& deleteRequested, bool editing,
                               const QString& pendingNote)
{
    auto* card = new MeasurementCardWidget(parent, record.id, selected);
    card->setCursor(Qt::PointingHandCursor);
    card->setObjectName(QStringLiteral("measurementCard"));
    // Stored on the card so that a later refresh can tell whether only the values have changed.
    card->setProperty("measurementCardStaticSignature", measurementCardStaticSignature(record));
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(5);

    auto* header = new QWidget(card);
    header->setFixedHeight(26);
    header->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(7);
    auto* icon = new QLabel(header);
    icon->setObjectName(QStringLiteral("measurementToolIcon"));
    icon->setFixedSize(18, 18);
    icon->setStyleSheet(QStringLiteral("background: transparent;"));
    const QPixmap iconPixmap =
        tintedIconPixmap(toolIconFileName(record.annotationData.toolName), QSize(17, 17), QColor(QStringLiteral("#20D7E5")));
    if (!iconPixmap.isNull())
        icon->setPixmap(iconPixmap);
    headerLayout->addWidget(icon, 0, Qt::AlignLeft | Qt::AlignVCenter);
    // When the service hands the key itself back, there is no translation, and the plain tool name
    // is shown instead.
    const QString titleKey = QStringLiteral("toolName.%1").arg(record.annotationData.toolName);
    QString title = services::LanguageService::instance().text(titleKey);
    if (title == titleKey)
        title = record.annotationData.toolName;
    QLabel* titleLabel = createPlainLabel(header, title,
                                          QStringLiteral("color: #D7DCE2; font-size: 13px; font-weight: 700; background: transparent;"));
    titleLabel->setObjectName(QStringLiteral("measurementTitleLabel"));
    titleLabel->setMinimumWidth(0);
    // Ignored with a minimum of 0 lets the title shrink, so a long tool name does not widen the
    // card.
    titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    headerLayout->addWidget(titleLabel, 1, Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(header);

    const models::MeasurementInstanceData& instance = record.instanceData;
    // Brought to one line because the row is a single line high. A description that ends up empty
    // is shown as "--".
    const QString shownDescription = velmora::text::oneLine(instance.seriesDescription);
    const QString description = shownDescription.isEmpty() ? QStringLiteral("--") : shownDescription;
    auto* context = new QWidget(card);
    context->setObjectName(QStringLiteral("measurementContextRow"));
    context->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    context->setStyleSheet(QStringLiteral("background: transparent;"));
    // DICOM text: shown as text, never as markup.
    const QString seriesKey = uiText("right.measurement.seriesShort");
    const QString imageKey = uiText("right.measurement.imageShort");
    // The description is filled in by the last arg call, so a sequence such as "%2" inside it
    // stays text and is not replaced.
    context->setToolTip(standalone::ui::plainTextToolTip(QStringLiteral("%1 %2 \u00B7 %3 %4 \u00B7 %5")
                                                             .arg(seriesKey)
                                                             .arg(instance.seriesNumber)
                                                             .arg(imageKey)
                                                             .arg(instance.instanceNumber)
                                                             .arg(description)));
    auto* contextLayout = new QHBoxLayout(context);
    contextLayout->setContentsMargins(0, 0, 0, 0);
    contextLayout->setSpacing(4);
    const QString contextStyle =
        QStringLiteral("color: #8D98A8; font-size: 11px; font-weight: 400; background: transparent;");
    const auto contextText = [&](const QString& text) {
        QLabel* label = createPlainLabel(context, text, contextStyle);
        label->setFixedHeight(18);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        return label;
    };
    const auto addLeft = [contextLayout](QWidget* widget) {
        contextLayout->addWidget(widget, 0, Qt::AlignLeft | Qt::AlignVCenter);
    };
    addLeft(createContextKeyLabel(context, seriesKey));
    addLeft(contextText(QString::number(instance.seriesNumber)));
    addLeft(contextText(QStringLiteral("\u00B7")));
    addLeft(createContextKeyLabel(context, imageKey));
    addLeft(contextText(QString::number(instance.instanceNumber)));
    addLeft(contextText(QStringLiteral("\u00B7")));
    auto* descriptionLabel = new ElidedLabel(description, context);
    descriptionLabel->setObjectName(QStringLiteral("measurementSeriesDescriptionLabel"));
    descriptionLabel->setStyleSheet(contextStyle);
    descriptionLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The label may show a shortened description, so the tooltip carries the whole of it.
    descriptionLabel->setToolTip(standalone::ui::plainTextToolTip(description));
    descriptionLabel->setFixedHeight(18);
    descriptionLabel->setMinimumWidth(0);
    descriptionLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    contextLayout->addWidget(descriptionLabel, 1);
    layout->addWidget(context);

    if (record.unstorable) {
        // Said at once on the card: closing the program loses it.
        QLabel* notStored = createPlainLabel(card, uiText("right.measurement.notStored"),
                                             QStringLiteral("color: #F5A524; font-size: 11px; background: transparent;"));
        notStored->setObjectName(QStringLiteral("measurementNotStoredLabel"));
        notStored->setWordWrap(true);
        layout->addWidget(notStored);
    }

    layout->addWidget(createValuesGrid(card, buildDisplayValues(record)));

    auto* separator = new QFrame(card);
    separator->setFixedHeight(1);
    separator->setStyleSheet(QStringLiteral("background-color: #2A3036; border: none;"));
    layout->addWidget(separator);

    layout->addWidget(createNoteView(card, record, noteChanged, selected, deleteRequested, editing, pendingNote));
    // Run once the card has its object name and children. It also sets the selection property for
    // the first time, so the next list update compares against a true state.
    applyCardSelectedStyle(card, record.selected);
    return card;
}

// Values of an unchanged card layout are rewritten in place; false when the grid must be replaced.
bool updateValuesInPlace(QGridLayout* grid, const QList<MeasurementDisplayValue>& values)
{
    // The count alone is not enough. A grid with the valueless text also holds one item, so going
    // from no value to one passes this test and is caught by the name check below.
    if (values.isEmpty() || grid->count() != values.size())
        return false;
    for (int j = 0; j < values.size(); ++j) {
        QLayoutItem* item = grid->itemAtPosition(j, 0);
        QWidget* pill = item ? item->widget() : nullptr;
        if (!pill || pill->objectName() != QLatin1String("measurementValuePill"))
            return false;
    }
    // Begins only after the loop above has accepted all the rows, so a false result leaves the
    // grid untouched and ready to be replaced as a whole.
    for (int j = 0; j < values.size(); ++j) {
        QWidget* pill = grid->itemAtPosition(j, 0)->widget();
        if (auto* key = pill->findChild<QLabel*>(QStringLiteral("measurementValueKeyLabel")))
            key->setText(values[j].key);
        const auto [number, unit] = splitDisplayValueLabel(values[j].value);
        if (auto* primary = pill->findChild<QLabel*>(QStringLiteral("measurementValuePrimaryLabel")))
            primary->setText(number);
        if (auto* unitLabel = pill->findChild<QLabel*>(QStringLiteral("measurementValueUnitLabel"))) {
            unitLabel->setText(unit);
            unitLabel->setVisible(!unit.isEmpty());
        }
    }
    return true;
}

// Shows the scroll bar's handle only while the list moves, is held, and shortly after.
void setScrollHandleVisible(QScrollBar* bar, bool visible)
{
    // Only the handle's colour changes. The bar keeps its width of 6 pixels in both states, so the
    // cards beside it do not shift when the handle appears or fades.
    const QString handle =
        visible ? QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 transparent, stop:0.34 transparent, "
                                 "stop:0.35 rgba(124, 131, 151, 130), stop:1 rgba(124, 131, 151, 130))")
                : QStringLiteral("transparent");
    bar->setStyleSheet(
        QStringLiteral(
            "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }QScrollBar::handle:vertical { "
            "background: %1; border-radius: 2px; min-height: 32px; }QScrollBar::handle:vertical:hover { background: "
            "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 transparent, stop:0.34 transparent, stop:0.35 rgba(124, "
            "131, 151, 180), stop:1 rgba(124, 131, 151, 180)); }QScrollBar::handle:vertical:disabled { background: "
            "transparent; }QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; background: "
            "transparent; }QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }")
            .arg(handle));
}

void installTransientScrollHandle(QScrollArea* area)
{
    QScrollBar* bar = area->verticalScrollBar();
    if (!bar)
        return;
    // Owned by the scroll area, so it ends with it. As a single-shot timer of 800 milliseconds it
    // is started again by each movement, and the handle is hidden once that long has passed
    // without one.
    auto* timer = new QTimer(area);
    timer->setSingleShot(true);
    timer->setInterval(800);
    setScrollHandleVisible(bar, false);
    // Shared by value changes and scroll actions. Starting a running timer restarts its countdown,
    // so steady scrolling keeps the handle in view.
    const auto show = [bar, timer]() {
        setScrollHandleVisible(bar, true);
        timer->start();
    };
    QObject::connect(bar, &QScrollBar::valueChanged, timer, show);
    QObject::connect(bar, &QScrollBar::actionTriggered, timer, show);
    // Taking hold of the handle cancels the countdown that is running; letting go starts a new
    // one.
    QObject::connect(bar, &QScrollBar::sliderPressed, timer, [bar, timer]() {
        setScrollHandleVisible(bar, true);
        timer->stop();
    });
    QObject::connect(bar, &QScrollBar::sliderReleased, timer, [timer]() { timer->start(); });
    QObject::connect(timer, &QTimer::timeout, bar, [bar]() { setScrollHandleVisible(bar, false); });
}

// Painting stays off for the whole refresh, on every path out of it.
class UpdatesFreezeGuard {
public:
    // Takes the widgets by value, so the list used to turn painting on again is the same one it
    // was turned off with. The widgets must outlive the guard.
    explicit UpdatesFreezeGuard(QList<QWidget*> list)
        : widgets(std::move(list))
    {
        for (QWidget* widget : widgets)
            widget->setUpdatesEnabled(false);
    }
    // Painting is turned on without regard to the earlier state, so guards over the same widget
    // must not be nested: the inner one would end the freeze early. The update call requests the
    // repaint for what changed meanwhile.
    ~UpdatesFreezeGuard()
    {
        for (QWidget* widget : widgets) {
            widget->setUpdatesEnabled(true);
            widget->update();
        }
    }
    UpdatesFreezeGuard(const UpdatesFreezeGuard&) = delete;
    UpdatesFreezeGuard& operator=(const UpdatesFreezeGuard&) = delete;

private:
    QList<QWidget*> widgets;
};

} // namespace

StandaloneMeasurementPanelView::StandaloneMeasurementPanelView(QWidget* parent)
    : QWidget(parent)
{
    // The layout has to exist before the first update, since the refresh returns at once without
    // it. The signature of the empty list is not an empty string, so this first update does reach
    // the refresh.
    setupUi();
    updateMeasurements(models::MeasurementListData{});
}

StandaloneMeasurementPanelView::~StandaloneMeasurementPanelView() = default;

void StandaloneMeasurementPanelView::setupUi()
{
    setStyleSheet(QStringLiteral("background: transparent;"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 4, 16);
    layout->setSpacing(12);

    auto* header = new QWidget(this);
    header->setStyleSheet(QStringLiteral("background: transparent;"));
    header->setFixedHeight(24);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(8);
    titleLabel = new QLabel(uiText("right.measurement.title"), header);
    titleLabel->setObjectName(QStringLiteral("measurementPanelTitle"));
    titleLabel->setStyleSheet(QStringLiteral("color: #D7DCE2; font-size: 13px; font-weight: 600; background: transparent;"));
    titleLabel->setFixedHeight(24);
    titleLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    titleLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    headerLayout->addWidget(titleLabel, 1);
    layout->addWidget(header, 0);

    scrollArea = new QScrollArea(this);
    scrollArea->setObjectName(QStringLiteral("measurementScrollArea"));
    scrollArea->setWidgetResizable(true);
    scrollArea->setFrameShape(QFrame::NoFrame);
    scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The bar is always present and only its handle turns transparent, so the width left for the
    // cards is the same for short and long lists.
    scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scrollArea->setStyleSheet(QStringLiteral(
        "QScrollArea { background: transparent; border: none; }QScrollArea > QWidget > QWidget { background: "
        "transparent; }QScrollBar:vertical { background: transparent; width: 6px; margin: 0; "
        "}QScrollBar::handle:vertical { background: transparent; border-radius: 2px; min-height: 32px; "
        "}QScrollBar::handle:vertical:hover { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 "
        "transparent, stop:0.34 transparent, stop:0.35 rgba(124, 131, 151, 140), stop:1 rgba(124, 131, 151, 140)); "
        "}QScrollBar::handle:vertical:disabled { background: transparent; }QScrollBar:vertical:disabled { "
        "background: transparent; }QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: "
        "transparent; }QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; background: "
        "transparent; }"));
    installTransientScrollHandle(scrollArea);

    // Gets its layout before it is handed to the scroll area, which sizes its content by that
    // layout.
    scrollContent = new QWidget(scrollArea);
    scrollContent->setStyleSheet(QStringLiteral("background: transparent;"));
    cardsLayout = new QVBoxLayout(scrollContent);
    cardsLayout->setContentsMargins(0, 0, 8, 0);
    cardsLayout->setSpacing(10);
    // The content is never squeezed below its cards: the scroll area scrolls instead.
    cardsLayout->setSizeConstraint(QLayout::SetMinimumSize);
    scrollArea->setWidget(scrollContent);
    layout->addWidget(scrollArea, 1);
}

void StandaloneMeasurementPanelView::updateNoteChangedCallback(std::function<void(const QString&, const QString&)> callback)
{
    // Cards copy the callbacks when they are built. One set here reaches only cards created
    // afterwards, so callbacks should be in place before the first records arrive; the same goes
    // for the two setters below.
    noteChangedCallback = std::move(callback);
}

void StandaloneMeasurementPanelView::updateMeasurementSelectedCallback(std::function<void(const QString&)> callback)
{
    measurementSelectedCallback = std::move(callback);
}

void StandaloneMeasurementPanelView::updateMeasurementDeleteRequestedCallback(std::function<void(const QString&)> callback)
{
    deleteRequestedCallback = std::move(callback);
}

// The entry point for new data. It can be called often: when nothing shown has changed, it costs a
// signature and a pass over the selection, and the cards stay as they are.
void StandaloneMeasurementPanelView::updateMeasurements(const models::MeasurementListData& list)
{
    data = list;
    const QString signature = measurementListSignature(data);
    // Done before the comparison because the selection is not part of the signature. It also
    // closes the note of a record that is no longer selected, so a card rebuilt further down does
    // not carry that editing state over.
    applyMeasurementCardSelectionStyles();
    if (signature == listSignature)
        return;
    refreshMeasurementCards();
    // Set after the refresh, because the branch for an empty list goes through
    // clearMeasurementCards, which wipes this member. Set earlier it would be lost, and each equal
    // update would build the empty text again.
    listSignature = signature;
}

// Captions, tooltips and button widths are fixed when a card is built, so the cards are thrown
// away and made anew. Notes being edited are closed without being saved, and a list with records
// starts at the top again because none of its cards is known any more.
void StandaloneMeasurementPanelView::refreshTexts()
{
    titleLabel->setText(uiText("right.measurement.title"));
    if (cardsLayout)
        clearMeasurementCards();
    refreshMeasurementCards();
    listSignature = measurementListSignature(data);
}

void StandaloneMeasurementPanelView::updateTexts()
{
    refreshTexts();
}

// Brings the cards into line with the stored list in fixed steps: remember the scroll position,
// remove stretch and empty text, drop cards of vanished records, then create, update and place the
// rest, and finally lay out and scroll back.
void StandaloneMeasurementPanelView::refreshMeasurementCards()
{
    if (!cardsLayout)
        return;
    QScrollBar* bar = scrollArea ? scrollArea->verticalScrollBar() : nullptr;
    int keptValue = 0;
    if (bar) {
        keptValue = bar->value();
        // An unknown first record means that something new stands at the top, so the list scrolls
        // up to show it. Otherwise the position is kept.
        if (!data.records.isEmpty() && !cardsById.contains(data.records.first().id))
            keptValue = bar->minimum();
    }
    QList<QWidget*> frozen;
    if (scrollArea)
        frozen.append(scrollArea);
    if (scrollContent)
        frozen.append(scrollContent);
    const UpdatesFreezeGuard guard(frozen);

    // The stretch and the empty text leave first, so the layout holds nothing but cards and a
    // card's layout index can be compared with its position below.
    removeBottomStretch();
    if (emptyStateLabel) {
        cardsLayout->removeWidget(emptyStateLabel);
        emptyStateLabel->deleteLater();
        emptyStateLabel = nullptr;
    }
    QWidget* holder = cardsLayout->parentWidget();
    // While the list is loading, having no records is not yet a result, so the empty text is held
    // back and the area stays blank.
    if (!data.loading && data.records.isEmpty()) {
        clearMeasurementCards();
        emptyStateLabel = new QLabel(uiText("right.measurement.empty"), holder);
        emptyStateLabel->setObjectName(QStringLiteral("measurementEmptyStateLabel"));
        emptyStateLabel->setFixedHeight(36);
        emptyStateLabel->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
        emptyStateLabel->setStyleSheet(QStringLiteral("color: #6F7A86; font-size: 12px; font-weight: 400; background: transparent;"));
        cardsLayout->addWidget(emptyStateLabel);
        appendBottomStretch();
        return;
    }

    // Serves as a quick test of which ids are still in the list.
    QHash<QString, MeasurementRecord> byId;
    for (const MeasurementRecord& record : data.records)
        byId.insert(record.id, record);
    // A copy of the keys, since the loop takes entries out of the map it would otherwise be
    // walking through.
    const QList<QString> known = cardsById.keys();
    for (const QString& id : known) {
        if (byId.contains(id))
            continue;
        QWidget* card = cardsById.take(id);
        cardsLayout->removeWidget(card);
        // Deleted on a later turn of the event loop, because the refresh may have been set off by
        // a click handler of this same card.
        card->deleteLater();
        cardSignaturesById.remove(id);
    }

    int position = 0;
    QSet<QString> placed;
    for (const MeasurementRecord& record : data.records) {
        // A repeated id keeps its one card at its first place.
        if (placed.contains(record.id))
            continue;
        placed.insert(record.id);
        QWidget* card = cardsById.value(record.id);
        bool placeAnew = false;
        const QString signature = measurementCardSignature(record);
        if (!card) {
            card = createRegisteredMeasurementCard(record);
            // A new card has been registered but is not in the layout yet, so it must be inserted
            // below.
            placeAnew = true;
        } else if (cardSignaturesById.value(record.id) != signature) {
            // Two ways to bring a changed card up to date. If a fixed part such as the series
            // description differs, the card is rebuilt; if only values differ, as when an area
            // goes from 10.00 to 12.00, the pills are rewritten and the note editor is not
            // touched.
            if (card->property("measurementCardStaticSignature").toString() != measurementCardStaticSignature(record)) {
                bool editing = false;
                QString pending;
                // The unsaved text and the editing state are read from the old card, so replacing
                // it does not cost the user what was typed.
                if (auto* editor = card->findChild<QTextEdit*>(QStringLiteral("measurementNoteEdit"))) {
                    editing = editor->property("measurementNoteEditing").toBool();
                    pending = editor->toPlainText();
                }
                cardsLayout->removeWidget(card);
                // The entries are taken out and then set again for the new card, so the map does
                // not point to a card that is about to be deleted.
                cardsById.remove(record.id);
                cardSignaturesById.remove(record.id);
                card->deleteLater();
                card = createMeasurementCard(holder, record, noteChangedCallback, measurementSelectedCallback,
                                             deleteRequestedCallback, editing, pending);
                cardsById.insert(record.id, card);
                cardSignaturesById.insert(record.id, signature);
                placeAnew = true;
            } else {
                auto* grid = card->findChild<QWidget*>(QStringLiteral("measurementValuesGrid"));
                auto* gridLayout = grid ? qobject_cast<QGridLayout*>(grid->layout()) : nullptr;
                // Rewriting is tried first; the grid is replaced only when its pills do not match
                // the number of values.
                if (gridLayout && !updateValuesInPlace(gridLayout, buildDisplayValues(record)))
                    replaceValuesGrid(card, grid, record);
                cardSignaturesById.insert(record.id, signature);
            }
        }
        // Moves only cards that are out of place. With A, B, C on screen and C, A, B wanted, C is
        // found at index 2 and moved to 0; A and B are then already at 1 and 2 and stay.
        if (placeAnew || cardsLayout->indexOf(card) != position) {
            cardsLayout->removeWidget(card);
            cardsLayout->insertWidget(position, card);
        }
        ++position;
    }

    appendBottomStretch();
    // The layout is worked out at once, so the content has its new height before the scroll
    // position is restored.
    cardsLayout->activate();
    if (scrollContent)
        scrollContent->adjustSize();
    if (scrollArea) {
        // The scroll area sizes its content from the new layout now, not on a later turn.
        QEvent request(QEvent::LayoutRequest);
        QCoreApplication::sendEvent(scrollArea, &request);
    }
    if (bar) {
        // The position is limited to the new range: 400 in a list whose maximum has shrunk to 250
        // becomes 250. It is applied again on the next turn of the event loop, because layout work
        // still pending can change the range. With the panel as context object, the second call is
        // dropped if the panel is gone.
        const auto restore = [bar, keptValue]() { bar->setValue(std::clamp(keptValue, bar->minimum(), bar->maximum())); };
        restore();
        QTimer::singleShot(0, this, restore);
    }
}

// Creates a card that is not being edited and enters it in both maps, which must hold the same
// ids. The card is not in the layout yet; the caller inserts it at its position.
QWidget* StandaloneMeasurementPanelView::createRegisteredMeasurementCard(const MeasurementRecord& record)
{
    QWidget* card = createMeasurementCard(cardsLayout->parentWidget(), record, noteChangedCallback,
                                          measurementSelectedCallback, deleteRequestedCallback, false, QString());
    cardsById.insert(record.id, card);
    cardSignaturesById.insert(record.id, measurementCardSignature(record));
    return card;
}

// Empties the layout and resets the members that refer to its contents, so the next refresh starts
// from nothing.
void StandaloneMeasurementPanelView::clearMeasurementCards()
{
    if (!cardsLayout)
        return;
    // takeAt hands over the layout item but not the widget in it, so the two are disposed of
    // separately. The widget goes on a later turn, since one of its own signals may be running.
    while (QLayoutItem* item = cardsLayout->takeAt(0)) {
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    cardsById.clear();
    cardSignaturesById.clear();
    // Clearing the signature makes the next updateMeasurements rebuild even for an unchanged list.
    listSignature.clear();
    emptyStateLabel = nullptr;
    // The empty text and the stretch were items of the layout and went with the loop above, so
    // these pointers must not be used again. Without the reset, removeBottomStretch would delete
    // the stretch a second time.
    bottomStretch = nullptr;
}

// Applies the selection of the stored records to the cards that exist. Records without a card are
// skipped; they get their style when the card is created.
void StandaloneMeasurementPanelView::applyMeasurementCardSelectionStyles() const
{
    for (const MeasurementRecord& record : data.records) {
        QWidget* card = cardsById.value(record.id);
        if (!card)
            continue;
        auto* editor = card->findChild<QTextEdit*>(QStringLiteral("measurementNoteEdit"));
        // Losing the selection ends editing and discards the unsaved text. The record's note is
        // put back first, because updateNoteEditingState decides by the text whether the editor
        // stays visible.
        if (!record.selected && editor && editor->property("measurementNoteEditing").toBool()) {
            editor->setPlainText(record.note);
            updateNoteEditingState(editor, card->findChild<QToolButton*>(QStringLiteral("measurementNoteEditButton")),
                                   card->findChild<QToolButton*>(QStringLiteral("measurementDeleteButton")),
                                   card->findChild<QWidget*>(QStringLiteral("measurementNoteEditActions")), false);
        }
        // The style sheet is set only on a real change, which spares the other cards a new styling
        // at each list update.
        if (card->property("measurementRecordSelected").toBool() != record.selected)
            applyCardSelectedStyle(card, record.selected);
    }
}

void StandaloneMeasurementPanelView::removeBottomStretch()
{
    if (!cardsLayout || !bottomStretch)
        return;
    // removeItem gives the item back without deleting it, so it has to be deleted here. The null
    // pointer then allows appendBottomStretch to add a new one.
    cardsLayout->removeItem(bottomStretch);
    delete bottomStretch;
    bottomStretch = nullptr;
}

void StandaloneMeasurementPanelView::appendBottomStretch()
{
    // At most one stretch exists at a time. It has to be the last item, as it takes the spare
    // height and so keeps a few cards at the top instead of spreading them out.
    if (!cardsLayout || bottomStretch)
        return;
    bottomStretch = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
    // The layout owns the item from here on; the member only remembers which one it is.
    cardsLayout->addItem(bottomStretch);
}
