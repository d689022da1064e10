/*
 * Shows the facts of one series, an editable local note and the version in a side panel. The
 * constructor builds the sections, then fills in texts and the empty state; later calls to
 * updateInformation, updateSeriesNote and refreshTexts change the same widgets. Series rows take
 * their values from the display set and from metadata looked up by image id, with "-" for what is
 * absent. The note moves between a locked and an editing state, with savedNote holding the text to
 * fall back on. A confirmed note goes out through a callback, which must answer through
 * updateSeriesNote before it returns.
 */
#include "ui/standalone_info_panel_view.h"

#include "common/utils/resource_paths.h"
#include "data/dicom/metadata/metadata_registry.h"
#include "services/language_service.h"
#include "common/utils/bidi_text.h"
#include "common/utils/one_line_text.h"
#include "ui/plain_text.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QStyle>
#include <QSvgRenderer>
#include <QTextEdit>
#include <QTextOption>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace app::standalone::ui {

namespace {

QString textOf(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

// Keeps its whole text and shows it elided to the current width.
class InfoValueLabel : public QLabel {
public:
    using QLabel::QLabel;

    // Use this rather than setText(): the next resize writes the label again from fullText and
    // would drop a text set directly.
    void setFullText(const QString& text)
    {
        fullText = text;
        applyElision();
    }

protected:
    // Cuts again from fullText, not from the text on display, so that a label that grows gets its
    // hidden characters back.
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        applyElision();
    }

private:
    void applyElision()
    {
        // Before the label has a width there is nothing to measure against, so the whole text is
        // set and a later resize cuts it.
        if (width() > 0)
            setText(QFontMetrics(font()).elidedText(fullText, Qt::ElideRight, width()));
        else
            setText(fullText);
    }

    QString fullText;
};

// Qt's own placeholder is one unwrapped line; this one wraps.
class WrappedPlaceholderTextEdit : public QTextEdit {
public:
    using QTextEdit::QTextEdit;

    // Changing this does not repaint by itself; updateWrappedPlaceholder also updates the
    // viewport.
    QString wrappedPlaceholder;

protected:
    // The base class paints first and the placeholder goes on top, just while the document is
    // empty. The painter opens on viewport() because that is the surface a scroll area draws its
    // content on.
    void paintEvent(QPaintEvent* event) override
    {
        QTextEdit::paintEvent(event);
        if (!document()->isEmpty() || wrappedPlaceholder.isEmpty())
            return;
        QPainter painter(viewport());
        painter.setPen(QColor::fromString("#5F6B76"));
        painter.setFont(font());
        QTextOption option(Qt::AlignLeft | Qt::AlignTop);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        painter.drawText(QRectF(0, 0, viewport()->width(), viewport()->height()), wrappedPlaceholder, option);
    }
};

// Adds nothing to QWidget; it serves as the container of the version row.
class StandaloneAboutPanelWidget : public QWidget {
public:
    using QWidget::QWidget;
};

// Works for both kinds of editor, and a null edit is ignored because both branches test the
// pointer.
void updateWrappedPlaceholder(QTextEdit* edit, const QString& text)
{
    if (auto* wrapped = dynamic_cast<WrappedPlaceholderTextEdit*>(edit)) {
        wrapped->wrappedPlaceholder = text;
        // Qt's own placeholder is cleared, otherwise the base paintEvent would draw it beneath the
        // wrapped one.
        wrapped->setPlaceholderText(QString());
        wrapped->viewport()->update();
    } else if (edit) {
        edit->setPlaceholderText(text);
    }
}

// The accent pair marks edit and confirm, the grey pair cancel. The two-string arg() fills %1 with
// the normal colour and %2 with the hover colour.
QString textButtonStyle(bool accent)
{
    return QStringLiteral("QPushButton {  background: transparent;  border: none;  color: %1;  font-size: 12px;"
                          "  font-weight: 600;  padding: 0;}QPushButton:disabled { color: #4E5864; }"
                          "QPushButton:hover { color: %2; }")
        .arg(accent ? QStringLiteral("#20D7E5") : QStringLiteral("#8D98A8"),
             accent ? QStringLiteral("#58F0FF") : QStringLiteral("#D7DCE2"));
}

// Adds 10 px to the text width with a floor of 34: a 20 px text gives 30 and so 34, a 50 px text
// gives 60.
void applyTextButtonWidth(QPushButton* button)
{
    button->setFixedWidth(std::max(34, QFontMetrics(button->font()).horizontalAdvance(button->text()) + 10));
}

// Returns a null pixmap when the path is empty or the SVG does not load, so callers test isNull()
// before using it.
QPixmap iconPixmap(const QString& name, int size, qreal ratio)
{
    const QString path = common::utils::resolveIconPath(name);
    if (path.isEmpty())
        return {};
    QSvgRenderer renderer(path);
    if (!renderer.isValid())
        return {};
    // Drawn in physical pixels: size 18 at ratio 2 makes a 36 x 36 pixmap. The ratio is set after
    // painting, so the renderer fills all 36 pixels and Qt then shows the result as 18 x 18.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

// T selects the metadata module. Callers see a module that is absent and one that failed to load
// in the same way, as nullopt. Exceptions not derived from std::exception still pass through.
template <typename T>
std::optional<T> queryModule(const QString& imageId)
{
    // A broken file makes the providers throw; the rows then stay "-".
    try {
        return data::dicom::MetaData::instance().get<T>(imageId);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

// The sections must exist before the last two calls, which use the labels, buttons and note editor
// without null checks.
StandaloneInfoPanelView::StandaloneInfoPanelView(QWidget* parent) : QWidget(parent)
{
    setStyleSheet(QStringLiteral("background: transparent;"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(14);
    addSeriesInfoSection(layout);
    addLocalNoteSection(layout);
    addAboutSection(layout);
    refreshTexts();
    updateInformationEmpty();
}

StandaloneInfoPanelView::~StandaloneInfoPanelView() = default;

// titleLabelOut hands the label back so that refreshTexts can change its language later. Both it
// and trailingWidget may be null.
QWidget* StandaloneInfoPanelView::createSectionHeader(const QString& title, QLabel** titleLabelOut,
                                                      QWidget* trailingWidget)
{
    auto* container = new QWidget(this);
    container->setStyleSheet(QStringLiteral("background: transparent;"));
    container->setFixedHeight(24);
    auto* row = new QHBoxLayout(container);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* label = new QLabel(title, container);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(
        QStringLiteral("color: #D7DCE2; font-size: 13px; font-weight: 600; background: transparent;"));
    label->setFixedHeight(24);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    row->addWidget(label);
    row->addStretch();
    if (trailingWidget)
        row->addWidget(trailingWidget, 0, Qt::AlignRight | Qt::AlignVCenter);
    if (titleLabelOut)
        *titleLabelOut = label;
    return container;
}

// Returns the value label and gives the title label through titleLabelOut, since the two change at
// different times: values with the series, titles with the language. A null layout returns null
// and leaves titleLabelOut untouched.
QLabel* StandaloneInfoPanelView::addInfoRow(QVBoxLayout* layout, QLabel** titleLabelOut, const QString& title,
                                           const QString& value)
{
    if (!layout)
        return nullptr;
    auto* row = new QWidget(this);
    row->setStyleSheet(QStringLiteral("background: transparent;"));
    row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(8);

    auto* titleLabel = new QLabel(title, row);
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setStyleSheet(
        QStringLiteral("color: #8D98A8; font-size: 12px; font-weight: 400; background: transparent;"));
    titleLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    if (titleLabelOut)
        *titleLabelOut = titleLabel;

    auto* valueLabel = new InfoValueLabel(row);
    // Series texts come from the files: never interpreted as markup.
    valueLabel->setTextFormat(Qt::PlainText);
    valueLabel->setWordWrap(false);
    valueLabel->setMinimumWidth(0);
    valueLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    valueLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    valueLabel->setStyleSheet(
        QStringLiteral("color: #D7DCE2; font-size: 12px; font-weight: 400; background: transparent;"));
    rowLayout->addWidget(titleLabel);
    rowLayout->addWidget(valueLabel, 1);
    layout->addWidget(row);
    // Goes through updateInfoValue even for the first value, so the empty strings passed at
    // construction already appear as "-".
    updateInfoValue(valueLabel, value);
    return valueLabel;
}

void StandaloneInfoPanelView::addSeriesInfoSection(QVBoxLayout* layout)
{
    if (!layout)
        return;
    layout->addWidget(createSectionHeader(textOf("right.info.seriesInfo"), &seriesInfoHeaderLabel, nullptr));
    auto* rows = new QVBoxLayout();
    rows->setContentsMargins(0, 4, 0, 0);
    rows->setSpacing(12);
    values.seriesName = addInfoRow(rows, &titles.seriesName, textOf("right.info.seriesName"), QString());
    values.modality = addInfoRow(rows, &titles.modality, textOf("right.info.modality"), QString());
    values.imageCount = addInfoRow(rows, &titles.imageCount, textOf("right.info.imageCount"), QString());
    values.pixelSpacing = addInfoRow(rows, &titles.pixelSpacing, textOf("right.info.pixelSpacing"), QString());
    values.sliceThickness = addInfoRow(rows, &titles.sliceThickness, textOf("right.info.sliceThickness"), QString());
    values.resolution = addInfoRow(rows, &titles.resolution, textOf("right.info.resolution"), QString());
    values.scanTime = addInfoRow(rows, &titles.scanTime, textOf("right.info.scanTime"), QString());
    layout->addLayout(rows);
    addDicomTagButton(layout);
}

void StandaloneInfoPanelView::addDicomTagButton(QVBoxLayout* layout)
{
    if (!layout)
        return;
    viewDicomTagsButton = new QPushButton(this);
    viewDicomTagsButton->setFixedHeight(36);
    viewDicomTagsButton->setCursor(Qt::PointingHandCursor);
    viewDicomTagsButton->setFocusPolicy(Qt::NoFocus);
    viewDicomTagsButton->setStyleSheet(QStringLiteral(
        "QPushButton {  background-color: #1F2326;  border: 1px solid #2A3036;  border-radius: 5px;  color: #D7DCE2;"
        "  font-size: 12px;  font-weight: 400;  padding: 0 10px;  text-align: left;}"
        "QPushButton:hover { background-color: #242A30; border-color: #36404A; }"
        "QPushButton:pressed { background-color: #1A1E21; }"));
    // The button has no text of its own; a layout inside it holds the label on the left and the
    // chevron on the right. The labels take no mouse input, so clicks on them reach the button.
    auto* row = new QHBoxLayout(viewDicomTagsButton);
    row->setContentsMargins(10, 0, 8, 0);
    row->setSpacing(8);
    viewDicomTagsLabel = new QLabel(textOf("right.info.viewDicomTags"), viewDicomTagsButton);
    viewDicomTagsLabel->setTextFormat(Qt::PlainText);
    viewDicomTagsLabel->setStyleSheet(
        QStringLiteral("QLabel { color: #D7DCE2; font-size: 12px; font-weight: 400; background: transparent; }"));
    viewDicomTagsLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    auto* chevron = new QLabel(viewDicomTagsButton);
    chevron->setFixedSize(18, 18);
    chevron->setStyleSheet(QStringLiteral("background: transparent;"));
    const QPixmap pixmap = iconPixmap(QStringLiteral("icon_chevron_right.svg"), 18, devicePixelRatioF());
    if (!pixmap.isNull())
        chevron->setPixmap(pixmap);
    row->addWidget(viewDicomTagsLabel, 0, Qt::AlignLeft | Qt::AlignVCenter);
    row->addStretch();
    row->addWidget(chevron, 0, Qt::AlignRight | Qt::AlignVCenter);
    // The callback is looked up at click time, so it may be set or replaced after the panel is
    // built. Without one the click does nothing.
    connect(viewDicomTagsButton, &QPushButton::clicked, this, [this] {
        if (viewDicomTagsCallback)
            viewDicomTagsCallback();
    });
    layout->addWidget(viewDicomTagsButton);
}

// Builds the note section in its locked state. The edit button and the cancel/confirm pair share
// the right end of the header row, and updateNoteEditing shows one or the other.
void StandaloneInfoPanelView::addLocalNoteSection(QVBoxLayout* layout)
{
    if (!layout)
        return;
    // The 34 px width is a starting value; refreshTexts fits the width to the translated text.
    auto makeButton = [this](const char* key, bool accent) {
        auto* button = new QPushButton(textOf(key), this);
        button->setFixedSize(34, 22);
        button->setCursor(Qt::PointingHandCursor);
        button->setFocusPolicy(Qt::NoFocus);
        button->setStyleSheet(textButtonStyle(accent));
        return button;
    };
    editButton = makeButton("right.info.edit", true);
    cancelButton = makeButton("right.info.cancel", false);
    confirmButton = makeButton("right.info.confirm", true);

    noteActionContainer = new QWidget(this);
    noteActionContainer->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* actions = new QHBoxLayout(noteActionContainer);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(10);
    actions->addWidget(cancelButton);
    actions->addWidget(confirmButton);
    noteActionContainer->hide();

    auto* section = new QWidget(this);
    section->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* sectionLayout = new QVBoxLayout(section);
    sectionLayout->setContentsMargins(0, 0, 0, 0);
    sectionLayout->setSpacing(0);
    auto* separator = new QWidget(section);
    separator->setFixedHeight(1);
    separator->setAttribute(Qt::WA_StyledBackground);
    separator->setStyleSheet(QStringLiteral("background-color: #242A30;"));
    sectionLayout->addWidget(separator);
    sectionLayout->addSpacing(14);

    auto* headerRow = new QWidget(section);
    headerRow->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* headerLayout = new QHBoxLayout(headerRow);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(0);
    headerLayout->addWidget(createSectionHeader(textOf("right.info.localNote"), &localNoteHeaderLabel, nullptr), 1);
    headerLayout->addWidget(editButton, 0, Qt::AlignRight | Qt::AlignVCenter);
    headerLayout->addWidget(noteActionContainer, 0, Qt::AlignRight | Qt::AlignVCenter);
    sectionLayout->addWidget(headerRow);
    sectionLayout->addSpacing(8);

    auto* edit = new WrappedPlaceholderTextEdit(section);
    noteEdit = edit;
    edit->document()->setDocumentMargin(0);
    edit->setReadOnly(true);
    edit->setAcceptRichText(false);
    edit->setCursorWidth(0);
    // Must follow setReadOnly(), which sets interaction flags of its own and would leave the text
    // selectable with the mouse.
    edit->setTextInteractionFlags(Qt::NoTextInteraction);
    // The style sheet's [editing="true"] selector reads this property to brighten the text while
    // editing.
    edit->setProperty("editing", false);
    edit->setStyleSheet(QStringLiteral("QTextEdit {  background-color: #1F2326;  border: 1px solid #2A3036;"
                                       "  border-radius: 5px;  color: #8D98A8;  font-size: 12px;  padding: 9px;}"
                                       "QTextEdit[editing=\"true\"] { color: #D7DCE2; }"));
    updateWrappedPlaceholder(edit, textOf("right.info.notePlaceholder"));
    sectionLayout->addWidget(edit, 1);
    // This section alone has a stretch factor in the panel's layout, so the note editor takes the
    // spare height.
    layout->addWidget(section, 1);

    connect(editButton, &QPushButton::clicked, this, [this] {
        if (noteEditable)
            updateNoteEditing(true);
    });
    connect(cancelButton, &QPushButton::clicked, this, [this] {
        // Puts the last saved text back before locking, which throws away what was typed.
        noteEdit->setPlainText(savedNote);
        updateNoteEditing(false);
    });
    connect(confirmButton, &QPushButton::clicked, this, [this] { confirmNote(); });
}

void StandaloneInfoPanelView::addAboutSection(QVBoxLayout* layout)
{
    if (!layout)
        return;
    layout->addSpacing(2);
    auto* about = new StandaloneAboutPanelWidget(this);
    about->setStyleSheet(QStringLiteral("background: transparent;"));
    about->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(about);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* version = new QLabel(QStringLiteral("v%1").arg(QStringLiteral("1.0.0")), about);
    version->setFixedHeight(18);
    version->setStyleSheet(
        QStringLiteral("color: #6F7B89; font-size: 11px; font-weight: 400; background: transparent;"));
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    version->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    row->addStretch();
    row->addWidget(version);
    layout->addWidget(about);
}

// Rounds to three decimals, then removes trailing zeros and a bare point: 0.5 goes "0.500" to
// "0.5", and 100 goes "100.000" to "100." to "100". The fixed decimals guarantee a point, so the
// zeros of a whole number such as 100 are not cut. Values that round to zero, such as 0.0004, give
// "0".
QString StandaloneInfoPanelView::formatNumber(double value)
{
    QString text = QString::number(value, 'f', 3);
    static const QRegularExpression trailingZeros(QStringLiteral("0+$"));
    static const QRegularExpression trailingPoint(QStringLiteral("\\.$"));
    text.replace(trailingZeros, QString());
    text.replace(trailingPoint, QString());
    return text;
}

// Turns "20240131" and "093015.25" into "2024-01-31 09:30:15"; the fraction of a second is
// dropped. A date that is not eight characters long, or a time of fewer than six such as "0930",
// is kept as written. With one part empty the other stands alone, and with both empty the result
// is empty.
QString StandaloneInfoPanelView::formatDicomDateTime(const QString& date, const QString& time)
{
    QString d = date.trimmed();
    if (d.size() == 8)
        d = QStringLiteral("%1-%2-%3").arg(d.mid(0, 4), d.mid(4, 2), d.mid(6, 2));
    QString t = time.trimmed();
    if (t.size() > 5)
        t = QStringLiteral("%1:%2:%3").arg(t.mid(0, 2), t.mid(2, 2), t.mid(4, 2));
    if (!d.isEmpty() && !t.isEmpty())
        return d + QLatin1Char(' ') + t;
    return d.isEmpty() ? t : d;
}

void StandaloneInfoPanelView::updateInfoValue(QLabel* label, const QString& value)
{
    if (!label)
        return;
    // DICOM values: one line each, and bidi controls in them would reverse the line, so they are isolated.
    QString shown = velmora::text::bidiIsolated(velmora::text::oneLine(value));
    // Tested after the clean-up, so a value that the helpers reduce to nothing also gets the dash.
    if (shown.isEmpty())
        shown = QStringLiteral("-");
    // The tool tip carries the uncut line, because the label may show a shortened one.
    label->setToolTip(::standalone::ui::plainTextToolTip(shown));
    if (auto* info = dynamic_cast<InfoValueLabel*>(label))
        info->setFullText(shown);
    else
        label->setText(shown);
}

// The text is set first because the width is measured from it.
void StandaloneInfoPanelView::updateTextButton(QPushButton* button, const QString& text)
{
    if (!button)
        return;
    button->setText(text);
    applyTextButtonWidth(button);
}

// Fills the series rows and leaves the note alone; that comes separately through updateSeriesNote.
// Name, modality and count come from the display set, the other rows from the metadata of imageId.
// With an empty imageId those rows show "-".
void StandaloneInfoPanelView::updateInformation(const services::models::DisplaySet& displaySet,
                                                const QString& imageId)
{
    updateInfoValue(values.seriesName, displaySet.seriesDescription);
    updateInfoValue(values.modality, displaySet.modality);
    updateInfoValue(values.imageCount, QString::number(displaySet.imageIds.size()));

    QString spacing, thickness, resolution, scanTime;
    if (!imageId.isEmpty()) {
        if (const auto plane = queryModule<data::dicom::ImagePlaneModuleMetadata>(imageId)) {
            // Needs two spacing values; a shorter list leaves the row at "-" rather than reading
            // past its end.
            if (plane->pixelSpacing && plane->pixelSpacing->size() >= 2)
                spacing = QStringLiteral("%1 x %2 mm")
                              .arg(formatNumber((*plane->pixelSpacing)[0]), formatNumber((*plane->pixelSpacing)[1]));
            if (plane->sliceThickness)
                thickness = QStringLiteral("%1 mm").arg(formatNumber(*plane->sliceThickness));
            // Columns come first, as width x height: 512 columns and 256 rows read "512 x 256".
            if (plane->rows && plane->columns)
                resolution = QStringLiteral("%1 x %2")
                                 .arg(static_cast<qint64>(*plane->columns))
                                 .arg(static_cast<qint64>(*plane->rows));
        }
        if (const auto series = queryModule<data::dicom::GeneralSeriesModuleMetadata>(imageId))
            scanTime = formatDicomDateTime(series->seriesDate.value_or(QString()), series->seriesTime.value_or(QString()));
    }
    // Written whether or not a value was found, so that nothing of the previous series stays on
    // display.
    updateInfoValue(values.pixelSpacing, spacing);
    updateInfoValue(values.sliceThickness, thickness);
    updateInfoValue(values.resolution, resolution);
    updateInfoValue(values.scanTime, scanTime);
    // Depends on the set having images, not on imageId, so the button can be enabled while the
    // metadata rows show "-".
    viewDicomTagsButton->setEnabled(!displaySet.imageIds.isEmpty());
}

// State with no series: dashes in the rows, an empty note and both entry buttons disabled. An edit
// in progress is dropped without calling the note callback.
void StandaloneInfoPanelView::updateInformationEmpty()
{
    for (QLabel* label : {values.seriesName, values.modality, values.imageCount, values.pixelSpacing,
                          values.sliceThickness, values.resolution, values.scanTime})
        updateInfoValue(label, QString());
    viewDicomTagsButton->setEnabled(false);
    savedNote.clear();
    noteEditable = false;
    noteEdit->setPlainText(QString());
    updateNoteEditing(false);
    editButton->setEnabled(false);
    editButton->setCursor(Qt::ArrowCursor);
}

// Takes over a stored note and ends editing, so text typed but not confirmed is replaced.
// confirmNote relies on the new savedNote to learn what the store kept.
void StandaloneInfoPanelView::updateSeriesNote(const QString& note, bool editable)
{
    savedNote = note;
    noteEditable = editable;
    noteEdit->setPlainText(note);
    updateNoteEditing(false);
    editButton->setEnabled(editable);
    editButton->setCursor(editable ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

// Switches the editor and the header buttons together. It changes neither the text nor savedNote;
// callers set the text beforehand.
void StandaloneInfoPanelView::updateNoteEditing(bool editing)
{
    if (noteEdit) {
        noteEdit->setReadOnly(!editing);
        noteEdit->setCursorWidth(editing ? 1 : 0);
        noteEdit->setTextInteractionFlags(editing ? Qt::TextEditorInteraction : Qt::NoTextInteraction);
        noteEdit->setProperty("editing", editing);
        // Qt does not re-evaluate property selectors when a dynamic property changes, so the style
        // is removed and applied again to pick up the new colour.
        noteEdit->style()->unpolish(noteEdit);
        noteEdit->style()->polish(noteEdit);
        noteEdit->viewport()->update();
        // Clears the selection, which would otherwise stay highlighted in the locked note.
        QTextCursor cursor = noteEdit->textCursor();
        cursor.clearSelection();
        noteEdit->setTextCursor(cursor);
        if (editing)
            noteEdit->setFocus();
        else
            noteEdit->clearFocus();
    }
    editButton->setVisible(!editing);
    noteActionContainer->setVisible(editing);
}

// Sends the typed note out and leaves editing if it was kept. The callback is expected to call
// updateSeriesNote before returning; if it does not, savedNote keeps the old text and a changed
// note stays in editing.
void StandaloneInfoPanelView::confirmNote()
{
    if (!noteEditable || !noteEdit) {
        updateNoteEditing(false);
        return;
    }
    // Copied before the callback, because updateSeriesNote overwrites the editor's content.
    const QString text = noteEdit->toPlainText();
    if (seriesNoteChangedCallback)
        seriesNoteChangedCallback(text);
    // The callback pushes back what is now stored. When that is not what was typed (the store
    // failed), stay in editing with the typed text so nothing is lost.
    const QString expected = text.trimmed().isEmpty() ? QString() : text;
    // Example: typing three spaces expects an empty note, so a stored "" counts as success. Typing
    // " abc " expects the text with its spaces, so a store that trims it counts as a mismatch.
    // With no callback set the check is skipped and the note is kept in the panel.
    if (seriesNoteChangedCallback && savedNote != expected) {
        noteEdit->setPlainText(text);
        updateNoteEditing(true);
        return;
    }
    savedNote = expected;
    noteEdit->setPlainText(savedNote);
    updateNoteEditing(false);
}

// Replaces the previous callback; an empty function turns the button's action off.
void StandaloneInfoPanelView::updateViewDicomTagsCallback(std::function<void()> callback)
{
    viewDicomTagsCallback = std::move(callback);
}

// The callback receives the text as typed, untrimmed, and should report the stored result through
// updateSeriesNote during the call.
void StandaloneInfoPanelView::updateSeriesNoteChangedCallback(std::function<void(const QString&)> callback)
{
    seriesNoteChangedCallback = std::move(callback);
}

// Reads the fixed texts again, for example after a language change. Series values, the note and
// the editing state stay as they are.
void StandaloneInfoPanelView::refreshTexts()
{
    seriesInfoHeaderLabel->setText(textOf("right.info.seriesInfo"));
    localNoteHeaderLabel->setText(textOf("right.info.localNote"));
    titles.seriesName->setText(textOf("right.info.seriesName"));
    titles.modality->setText(textOf("right.info.modality"));
    titles.imageCount->setText(textOf("right.info.imageCount"));
    titles.pixelSpacing->setText(textOf("right.info.pixelSpacing"));
    titles.sliceThickness->setText(textOf("right.info.sliceThickness"));
    titles.resolution->setText(textOf("right.info.resolution"));
    titles.scanTime->setText(textOf("right.info.scanTime"));
    // At least 58 px, and never narrower than the title: a long value ("Hora de adquisición",
    // a long series name) is elided instead, with its whole text as tool tip.
    for (QLabel* title : {titles.seriesName, titles.modality, titles.imageCount, titles.pixelSpacing,
                          titles.sliceThickness, titles.resolution, titles.scanTime}) {
        // Applies the style sheet's font before measuring; the metrics could otherwise belong to
        // the default font. A title of 40 px then gets a minimum of 58, one of 90 px gets 90.
        title->ensurePolished();
        title->setMinimumWidth(std::max(58, QFontMetrics(title->font()).horizontalAdvance(title->text())));
    }
    viewDicomTagsLabel->setText(textOf("right.info.viewDicomTags"));
    updateTextButton(editButton, textOf("right.info.edit"));
    updateTextButton(cancelButton, textOf("right.info.cancel"));
    updateTextButton(confirmButton, textOf("right.info.confirm"));
    updateWrappedPlaceholder(noteEdit, textOf("right.info.notePlaceholder"));
}

} // namespace app::standalone::ui
