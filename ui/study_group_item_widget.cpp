/*
 * Draws the header card of one series group: fold arrow, title, date, a modality line, counts, and
 * a delete button that appears on hover. Data enters through update, which turns a
 * StandaloneSeriesGroup into label texts and tooltips, while the free functions supply modality
 * colours and markup. Clicks leave through two callbacks, one for folding and one for deleting.
 * Deleting takes two clicks: the first arms the button, the second calls the handler, and leaving
 * the card disarms it. The delete button lies outside the layouts, so it has to be placed again
 * after each change of its size or of the card's.
 */
#include "ui/study_group_item_widget.h"

#include "common/utils/bidi_text.h"
#include "common/utils/one_line_text.h"
#include "common/utils/resource_paths.h"
#include "services/language_service.h"
#include "ui/plain_text.h"

#include <QDateTime>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTransform>
#include <QVBoxLayout>

// A label that keeps its whole text and shows as much as fits, with an ellipsis at the right.
// Texts must be set through setFullText; a plain setText would be overwritten with the stored text
// at the next resize.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent)
        : QLabel(parent)
    {
        setWordWrap(false);
    }
    ~ElidedLabel() override = default;

    void setFullText(const QString& text)
    {
        fullText = text;
        applyElide();
    }
    // Hides QLabel::text, which is not virtual: called on an ElidedLabel this gives the full text,
    // called through a QLabel pointer it gives the shortened one.
    const QString& text() const { return fullText; }

protected:
    // A new width means a new cut, always computed from the stored full text, so widening the
    // label brings back characters that were dropped before.
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        applyElide();
    }

private:
    void applyElide()
    {
        const int w = width();
        // Rich text is passed on uncut, because shortening the string could break it inside a tag
        // and would count markup as visible width. The format must therefore be set before the
        // text. With no width yet, the full text is set and the first real resize shortens it.
        if (w <= 0 || textFormat() == Qt::RichText)
            QLabel::setText(fullText);
        else
            QLabel::setText(QFontMetrics(font()).elidedText(fullText, Qt::ElideRight, w));
    }

    QString fullText;
};

namespace standalone::ui::widgets {

// The lookup ignores case and surrounding blanks, so " ct " finds CT. An unlisted modality gets a
// neutral grey in the same form: an opaque text colour and the same colour as a faint background.
ModalityColors modalityColors(const QString& modality)
{
    // Built once, at the first call, and shared by later ones. An alpha of 26 out of 255 makes the
    // background about 10 percent opaque.
    static const QHash<QString, ModalityColors> kModalityColorMap = [] {
        QHash<QString, ModalityColors> map;
        const auto add = [&map](const char* key, const char* colour, int alpha) {
            const QColor text(QString::fromLatin1(colour));
            QColor background = text;
            background.setAlpha(alpha);
            map.insert(QString::fromLatin1(key), ModalityColors{text, background});
        };
        add("CT", "#22D3EE", 26);
        add("MR", "#8EA7FF", 26);
        add("PT", "#F59E0B", 28);
        add("NM", "#34D399", 26);
        add("US", "#2DD4BF", 24);
        add("XA", "#C4B5FD", 24);
        add("CR", "#CBD5E1", 22);
        add("DX", "#CBD5E1", 22);
        add("SEG", "#F472B6", 28);
        return map;
    }();
    const auto it = kModalityColorMap.constFind(modality.trimmed().toUpper());
    if (it != kModalityColorMap.constEnd())
        return *it;
    QColor background(QStringLiteral("#A8B3C2"));
    background.setAlpha(22);
    return ModalityColors{QColor(QStringLiteral("#A8B3C2")), background};
}

// Returns markup for a label in rich text format. A list of "ct" and "MR" becomes CT and MR, each
// in its own colour, with a grey slash between them. An empty list gives a grey "--", so the
// result is never empty.
QString buildModalityRichText(const QList<QString>& modalities)
{
    if (modalities.isEmpty())
        return QStringLiteral("<span style=\"color:#A8B3C2;\">--</span>");
    QString result;
    result.reserve(32 * modalities.size());
    for (qsizetype i = 0; i < modalities.size(); ++i) {
        if (i > 0)
            result += QStringLiteral("<span style=\"color:#8D98A8;\"> / </span>");
        const QString entry = modalities.at(i).trimmed().toUpper();
        // The entry is data placed inside HTML, so it is escaped. Passing both values to one arg
        // call also matters: a "%1" within the entry is not taken for a placeholder.
        result += QStringLiteral("<span style=\"color:%1;\">%2</span>")
                      .arg(modalityColors(entry).text.name(), entry.toHtmlEscaped());
    }
    return result;
}

} // namespace standalone::ui::widgets

namespace {

QString uiText(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

const QString kDeleteIdleStyle = QStringLiteral(
    "QPushButton { background: transparent; border: none; color: #C9CCD4; font-size: 11px; font-weight: 600; "
    "padding: 0; }QPushButton:hover { background: transparent; border: none; }");
const QString kDeleteArmedStyle = QStringLiteral(
    "QPushButton { background-color: rgba(124, 131, 151, 38); border: none; border-radius: 3px; color: #F2C94C; "
    "font-size: 11px; font-weight: 600; padding: 0; }QPushButton:hover { background-color: rgba(124, 131, 151, "
    "38); border-radius: 3px; }");

// Draws a small triangle pointing down for an open group. For a closed one the finished picture is
// turned 90 degrees anticlockwise, so that it points right.
QIcon buildFoldIcon(bool expanded)
{
    QPixmap pixmap(8, 8);
    pixmap.fill(Qt::transparent);
    {
        // The scope ends the painter before the pixmap is copied or transformed.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(QStringLiteral("#7C8397")));
        const QPointF points[3] = {QPointF(1, 2), QPointF(7, 2), QPointF(4, 6)};
        painter.drawPolygon(points, 3);
    }
    if (expanded)
        return QIcon(pixmap);
    QTransform rotation;
    rotation.rotate(-90);
    return QIcon(pixmap.transformed(rotation, Qt::SmoothTransformation));
}

// Tells whether the whole text converts to a 64-bit number in base 10. Empty text, stray letters
// and overflow give false.
bool parseDecimal(const QString& text)
{
    bool ok = false;
    text.toLongLong(&ok, 10);
    return ok;
}

} // namespace

StudyGroupItemWidget::StudyGroupItemWidget(QWidget* parent)
    : QWidget(parent)
{
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("background: transparent;"));

    rootLayout = new QVBoxLayout(this);
    rootLayout->setContentsMargins(10, 6, 8, 0);
    rootLayout->setSpacing(0);

    cardFrame = new QWidget(this);
    cardFrame->setObjectName(QStringLiteral("studyGroupCardFrame"));
    cardFrame->setStyleSheet(QStringLiteral("background-color: #1F2326; border-radius: 6px;"));
    cardFrame->setAttribute(Qt::WA_StyledBackground);
    rootLayout->addWidget(cardFrame);

    cardLayout = new QVBoxLayout(cardFrame);
    cardLayout->setContentsMargins(8, 8, 10, 8);
    cardLayout->setSpacing(4);

    auto* firstRow = new QHBoxLayout();
    firstRow->setContentsMargins(0, 0, 0, 0);
    firstRow->setSpacing(6);
    foldButton = new QPushButton(cardFrame);
    foldButton->setObjectName(QStringLiteral("studyGroupFoldButton"));
    foldButton->setMinimumSize(14, 18);
    foldButton->setMaximumSize(14, 18);
    foldButton->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; padding: 0; }"));
    titleLabel = new ElidedLabel(cardFrame);
    titleLabel->setObjectName(QStringLiteral("studyGroupTitle"));
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setStyleSheet(QStringLiteral("color: #D7DCE2; font-size: 12px; font-weight: 600;"));
    titleLabel->setMinimumWidth(0);
    // With the Ignored policy the title's text width places no demand on the row: a long title is
    // shortened instead of pushing the date out, and the shortened text does not feed back into
    // the layout.
    titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    dateLabel = new QLabel(cardFrame);
    dateLabel->setObjectName(QStringLiteral("studyGroupDate"));
    dateLabel->setTextFormat(Qt::PlainText);
    dateLabel->setStyleSheet(QStringLiteral("color: #8D98A8; font-size: 11px; font-weight: 400;"));
    firstRow->addWidget(foldButton, 0, Qt::AlignLeft | Qt::AlignVCenter);
    firstRow->addWidget(titleLabel, 1, Qt::AlignVCenter);
    firstRow->addWidget(dateLabel, 0, Qt::AlignRight | Qt::AlignVCenter);
    cardLayout->addLayout(firstRow);

    auto* secondRow = new QHBoxLayout();
    secondRow->setContentsMargins(20, 0, 0, 0);
    secondRow->setSpacing(7);
    modalityLabel = new ElidedLabel(cardFrame);
    modalityLabel->setObjectName(QStringLiteral("studyGroupModalities"));
    modalityLabel->setStyleSheet(QStringLiteral("color: #C9CCD4; font-size: 11px; font-weight: 600;"));
    modalityLabel->setTextInteractionFlags(Qt::NoTextInteraction);
    modalityLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    countLabel = new QLabel(cardFrame);
    countLabel->setObjectName(QStringLiteral("studyGroupCounts"));
    countLabel->setTextFormat(Qt::PlainText);
    countLabel->setStyleSheet(QStringLiteral("color: #8D98A8; font-size: 11px; font-weight: 400;"));
    secondRow->addWidget(modalityLabel, 1, Qt::AlignLeft | Qt::AlignVCenter);
    secondRow->addStretch(1);
    secondRow->addWidget(countLabel, 0, Qt::AlignRight | Qt::AlignVCenter);
    cardLayout->addLayout(secondRow);

    // Not added to any layout: it floats over the lower right corner of the card, where the counts
    // normally stand.
    deleteButton = new QPushButton(cardFrame);
    deleteButton->setObjectName(QStringLiteral("studyGroupDeleteButton"));
    deleteButton->setCursor(Qt::PointingHandCursor);
    deleteButton->setFixedSize(18, 18);
    deleteButton->setFocusPolicy(Qt::NoFocus);
    deleteButton->setStyleSheet(kDeleteIdleStyle);
    const QString trashPath = common::utils::resolveIconPath(QStringLiteral("icon_trash2.svg"));
    if (!trashPath.isEmpty()) {
        // Kept as a member because arming the button removes its icon, and updateDeleteState must
        // be able to put it back. If it stays null, that method uses the short text in its place.
        trashIcon = QIcon(trashPath);
        deleteButton->setIcon(trashIcon);
        deleteButton->setIconSize(QSize(14, 14));
    } else {
        deleteButton->setText(uiText("left.delete.short"));
    }
    deleteButton->hide();

    QObject::connect(foldButton, &QPushButton::clicked, this, [this] {
        if (toggleHandler)
            toggleHandler();
    });
    QObject::connect(deleteButton, &QPushButton::clicked, this, [this] { handleDeleteButtonClicked(); });
    positionDeleteButton();
}

StudyGroupItemWidget::~StudyGroupItemWidget()
{
    deleteHandler = nullptr;
    toggleHandler = nullptr;
    trashIcon = QIcon();
}

// Brings several date forms to yyyy-MM-dd and returns anything it does not recognise unchanged
// apart from trimming. The checks go by length, and their order matters: text with a dash is dealt
// with before ten characters can be read as a number of seconds.
QString StudyGroupItemWidget::displayDate(const QString& latestStudyDate)
{
    const QString text = latestStudyDate.trimmed();
    const qsizetype n = text.size();
    if (text.isEmpty())
        return {};
    // Drops a time part: "2024-03-05 10:15" becomes "2024-03-05".
    if (text.contains(QLatin1Char('-')) && n >= 10)
        return text.left(10);
    // Eight digits are a date, fourteen a date with time; "20240305101500" gives "2024-03-05".
    if ((n == 8 || n == 14) && parseDecimal(text))
        return QStringLiteral("%1-%2-%3").arg(text.mid(0, 4), text.mid(4, 2), text.mid(6, 2));
    // Ten digits are seconds since 1970, thirteen are milliseconds. The date is taken in local
    // time, so 1700000000, late on 14 November 2023 in UTC, shows as the 15th in zones far enough
    // east.
    if (n == 10 || n == 13) {
        bool ok = false;
        const qint64 value = text.toLongLong(&ok, 10);
        if (ok) {
            const QDateTime dateTime = n == 10 ? QDateTime::fromSecsSinceEpoch(value)
                                               : QDateTime::fromMSecsSinceEpoch(value);
            if (dateTime.isValid())
                return dateTime.toLocalTime().date().toString(QStringLiteral("yyyy-MM-dd"));
        }
    }
    return text;
}

// Fills the labels from the group and leaves the fold arrow and the delete state alone. It hides
// QWidget::update, so a repaint request must name the base class.
void StudyGroupItemWidget::update(const StandaloneSeriesGroup& group) const
{
    if (!titleLabel || !dateLabel || !modalityLabel || !countLabel)
        return;

    // A stored description may hold line breaks: the header is one line.
    QString title = velmora::text::oneLine(group.title);
    if (title.isEmpty()) {
        switch (group.mode) {
        case StandaloneSeriesGroupMode::Study: title = uiText("left.fallback.unnamedStudy"); break;
        case StandaloneSeriesGroupMode::Patient: title = uiText("left.fallback.unknownPatient"); break;
        case StandaloneSeriesGroupMode::Modality: title = uiText("left.fallback.unknownModality"); break;
        case StandaloneSeriesGroupMode::Time: title = uiText("left.fallback.unknownTime"); break;
        default: title = uiText("left.fallback.unnamedGroup"); break;
        }
    }
    // The isolated form, which keeps right-to-left titles from disturbing their surroundings, goes
    // to the label alone; the tooltip starts from the title itself.
    titleLabel->setFullText(velmora::text::bidiIsolated(title));
    titleLabel->setToolTip(standalone::ui::plainTextToolTip(title));

    auto& language = services::LanguageService::instance();
    // Each number with the word its count takes: "1 series / 1 image", "2 Studien / 3 Serien".
    QStringList parts;
    // The number of studies is left out when it would be 0 or 1, so such a group shows just its
    // series and images.
    if (group.studyCount > 1)
        parts.append(language.countText(QStringLiteral("left.count.studies"), group.studyCount));
    parts.append(language.countText(QStringLiteral("left.count.series"), group.seriesCount));
    parts.append(language.countText(QStringLiteral("left.count.images"), group.imageCount));
    const QString counts = parts.join(QStringLiteral(" / "));
    countLabel->setText(counts);
    countLabel->setToolTip(standalone::ui::plainTextToolTip(counts));

    // A group formed by time shows no date of its own, and the date label is hidden whenever it
    // has nothing to show.
    const QString date = group.mode == StandaloneSeriesGroupMode::Time ? QString() : displayDate(group.latestStudyDate);
    dateLabel->setText(date);
    dateLabel->setVisible(!date.isEmpty());

    QString line;
    QString tooltip = group.modalities.isEmpty() ? QStringLiteral("--") : group.modalities.join(QStringLiteral(" / "));
    switch (group.mode) {
    case StandaloneSeriesGroupMode::Study:
    case StandaloneSeriesGroupMode::Patient:
    case StandaloneSeriesGroupMode::Time:
        line = standalone::ui::widgets::buildModalityRichText(group.modalities);
        modalityLabel->setTextFormat(Qt::RichText);
        break;
    case StandaloneSeriesGroupMode::Modality:
        tooltip = group.description.trimmed();
        line = velmora::text::bidiIsolated(velmora::text::oneLine(tooltip));
        modalityLabel->setTextFormat(Qt::PlainText);
        break;
    default:
        modalityLabel->setTextFormat(Qt::PlainText);
        break;
    }
    // The text format was chosen in the switch above, before this call, because setFullText reads
    // it to decide whether to shorten the text.
    modalityLabel->setFullText(line);
    modalityLabel->setToolTip(standalone::ui::plainTextToolTip(tooltip));
    modalityLabel->setVisible(!line.isEmpty());
}

void StudyGroupItemWidget::refreshTexts(const StandaloneSeriesGroup& group) const
{
    update(group);
}

void StudyGroupItemWidget::updateExpanded(bool expanded) const
{
    if (!foldButton)
        return;
    foldButton->setIcon(buildFoldIcon(expanded));
    foldButton->setIconSize(QSize(8, 8));
}

void StudyGroupItemWidget::setToggleHandler(std::function<void()> handler)
{
    toggleHandler = std::move(handler);
}

void StudyGroupItemWidget::setDeleteHandler(std::function<void()> handler)
{
    deleteHandler = std::move(handler);
}

void StudyGroupItemWidget::triggerToggle() const
{
    if (toggleHandler)
        toggleHandler();
}

// Takes a point in this widget's coordinates and maps it into the button's own. A hidden button is
// never hit, so the corner then behaves like the rest of the card.
bool StudyGroupItemWidget::isDeleteButtonHit(const QPoint& point) const
{
    if (!deleteButton || !deleteButton->isVisible())
        return false;
    return deleteButton->rect().contains(deleteButton->mapFrom(this, point));
}

void StudyGroupItemWidget::positionDeleteButton() const
{
    if (!deleteButton || !cardFrame)
        return;
    // Places the button 6 pixels from the right and bottom edges, in the card's coordinates. On a
    // card 300 wide, x is 276 for the 18 pixel button and 252 for the armed one of 42; a card too
    // narrow for it gives 0 instead of a negative position.
    const int x = std::max(0, cardFrame->width() - deleteButton->width() - 6);
    const int y = std::max(0, cardFrame->height() - deleteButton->height() - 6);
    deleteButton->move(x, y);
    deleteButton->raise();
}

void StudyGroupItemWidget::updateDeleteState(bool hovered, bool armed)
{
    if (!deleteButton || !countLabel)
        return;
    // Arming holds only while hovered, so every call with hovered false also disarms.
    deleteArmed = hovered && armed;
    deleteButton->setVisible(hovered);
    // The counts give way to the button, as both use the same corner.
    countLabel->setVisible(!hovered);
    if (deleteArmed) {
        deleteButton->setFixedSize(42, 18);
        deleteButton->setIcon(QIcon());
        deleteButton->setText(uiText("left.delete.confirm"));
        deleteButton->setStyleSheet(kDeleteArmedStyle);
    } else {
        deleteButton->setFixedSize(18, 18);
        deleteButton->setIcon(trashIcon);
        deleteButton->setIconSize(QSize(14, 14));
        deleteButton->setText(trashIcon.isNull() ? uiText("left.delete.short") : QString());
        deleteButton->setStyleSheet(kDeleteIdleStyle);
    }
    // The size may have changed above, and the position is reckoned from the right edge, so it
    // must come last.
    positionDeleteButton();
}

void StudyGroupItemWidget::handleDeleteButtonClicked()
{
    if (!deleteArmed) {
        deleteArmed = true;
        updateDeleteState(true, true);
        return;
    }
    // The card returns to its idle look before the handler runs, and nothing here touches the
    // widget afterwards, so the handler may lead to the group's removal.
    updateDeleteState(false, false);
    if (deleteHandler)
        deleteHandler();
}

void StudyGroupItemWidget::mousePressEvent(QMouseEvent* event)
{
    // A press on the delete button must not also fold the group. A left press on the fold button
    // is taken by that button, which calls the same handler from its clicked signal, so it does
    // not toggle twice.
    if (isDeleteButtonHit(event->position().toPoint())) {
        QWidget::mousePressEvent(event);
        return;
    }
    QWidget::mousePressEvent(event);
    if (toggleHandler)
        toggleHandler();
}

void StudyGroupItemWidget::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    // Passes the current armed state on, so entering shows the button without arming it.
    updateDeleteState(true, deleteArmed);
}

void StudyGroupItemWidget::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    // Leaving cancels a first click, so a later visit to the card starts again from the unarmed
    // button.
    updateDeleteState(false, false);
}

void StudyGroupItemWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    positionDeleteButton();
}
