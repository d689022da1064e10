/*
 * Shows nested tag items as a four-column tree, with a search field above it and a view of the
 * selected row's full value below. The constructor builds the widgets, turns the items into rows
 * and runs the filter once, in that order, since each step works on what the one before it made.
 * Typing restarts a short timer, and its timeout walks the tree to hide, colour and expand rows.
 * Cells and tool tips hold shortened text, while each row carries its whole value under a separate
 * data role that both the search and the value view read.
 */
#include "ui/standalone_dicom_tag_dialog.h"

#include "services/language_service.h"
#include "ui/plain_text.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace app::standalone::ui {

namespace {

// A cell lays out at most this many characters of a value, a tool tip shows at most this many:
// a 64 KB name would otherwise be laid out on every paint. The value view below the tree holds
// the whole value.
constexpr qsizetype kCellTextLimit = 1000;
constexpr qsizetype kToolTipLimit = 2000;
// Used on column 3 only, next to the shortened display text of the same cell.
constexpr int kWholeValueRole = Qt::UserRole;

const QColor kDefaultTextColor = QColor::fromString("#D7DCE2");
const QColor kHighlightTextColor = QColor::fromString("#20D7E5");

QString textOf(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

// Text within the limit comes back unchanged. Longer text gets an ellipsis after the cut, so the
// result can be limit + 1 characters long: 1500 characters at limit 1000 give 1001.
QString cutAt(const QString& text, qsizetype limit)
{
    if (text.size() <= limit)
        return text;
    qsizetype end = limit;
    // A cut between the halves of a surrogate pair would leave a broken character, so the pair is
    // dropped whole: with a high surrogate at index 999 and limit 1000, 999 characters stay before
    // the ellipsis.
    if (text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end) + QChar(0x2026);
}

// The value on one line, each of its line breaks shown as an arrow.
QString cellText(const QString& value)
{
    // The carriage return and line feed pair stands first in the pattern so that it becomes one
    // arrow, not two. The expression is static, so it is built once and not for every cell.
    static const QRegularExpression lineBreak(QStringLiteral("\\r\\n|[\\r\\n\\f\\x{2028}\\x{2029}]"));
    // Cutting first keeps the search and replacement short even for a huge value. The result can
    // still pass the limit, because one break grows to three characters.
    const QString head = cutAt(value, kCellTextLimit);
    if (!head.contains(lineBreak))
        return head;
    return QString(head).replace(lineBreak, QStringLiteral(" \u21B5 "));
}

// Lines as they are, long ones wrapped; markup in the value stays literal.
QString valueToolTip(const QString& value)
{
    // An empty text makes Qt show no tool tip, where an empty paragraph would still count as
    // content.
    if (value.isEmpty())
        return value;
    // A lone line feed is not in the pattern because it is already the target form, which pre-wrap
    // then renders as a line break.
    static const QRegularExpression lineBreak(QStringLiteral("\\r\\n|[\\r\\f]"));
    const QString lines = cutAt(value, kToolTipLimit).replace(lineBreak, QStringLiteral("\n"));
    // Escaping comes after the cut, so an entity such as &lt; cannot be split in the middle.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">%1</p>")
        .arg(velmora::text::bidiIsolated(lines).toHtmlEscaped());
}

QIcon buildTriangleIcon(bool expanded)
{
    QPixmap pixmap(12, 12);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromString(expanded ? "#20D7E5" : "#8D98A8"));
    const QPolygonF triangle = expanded ? QPolygonF({QPointF(2, 4), QPointF(10, 4), QPointF(6, 8)})
                                        : QPolygonF({QPointF(4, 2), QPointF(4, 10), QPointF(8, 6)});
    painter.drawPolygon(triangle);
    // The painter must let go of the pixmap before the icon takes a copy of it.
    painter.end();
    return QIcon(pixmap);
}

// Reads the live row, so its children must be attached and its expanded state settled before the
// call. A row without children gets an empty icon, which also clears an earlier triangle.
void refreshRowIcon(QTreeWidgetItem* item)
{
    item->setIcon(0, item->childCount() == 0 ? QIcon() : buildTriangleIcon(item->isExpanded()));
}

void refreshExpandableIcon(QTreeWidgetItem* item)
{
    if (!item)
        return;
    refreshRowIcon(item);
    for (int i = 0; i < item->childCount(); ++i)
        refreshExpandableIcon(item->child(i));
}

const char* kDialogStyle =
    "QDialog { background-color: #1A1E21; }"
    "QLabel { color: #D7DCE2; background: transparent; }"
    "QLineEdit {  background-color: #111418;  border: 1px solid #2A3036;  border-radius: 5px;  color: #D7DCE2;"
    "  font-size: 12px;  padding: 8px 10px;}"
    "QLineEdit:focus { border-color: #20D7E5; }"
    "QTreeWidget {  background-color: #111418;  alternate-background-color: #161B1F;  border: 1px solid #2A3036;"
    "  color: #D7DCE2;  gridline-color: #242A30;  font-size: 12px;  outline: 0;}"
    "QTreeWidget::item {  border-right: 1px solid #242A30;  border-bottom: 1px solid #242A30;  padding: 6px 8px;}"
    "QTreeWidget::item:selected { background-color: #242A30; color: #D7DCE2; }"
    "QTreeWidget::branch { background: transparent; }"
    "QHeaderView::section {  background-color: #1F2326;  border: none;  border-right: 1px solid #2A3036;"
    "  border-bottom: 1px solid #2A3036;  color: #8D98A8;  font-size: 12px;  font-weight: 600;  padding: 8px 10px;}"
    "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
    "QScrollBar::handle:vertical { background: #36404A; border-radius: 4px; }"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
    "QScrollBar:horizontal { background: transparent; height: 8px; margin: 0; }"
    "QScrollBar::handle:horizontal { background: #36404A; border-radius: 4px; }"
    "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; }"
    "QPlainTextEdit {  background-color: #111418;  border: 1px solid #2A3036;  border-radius: 5px;  color: #D7DCE2;"
    "  font-size: 12px;  padding: 4px 6px;}"
    "QPushButton {  background-color: #20D7E5;  border: none;  border-radius: 5px;  color: #111418;"
    "  font-size: 13px;  font-weight: 600;  min-width: 72px;  padding: 7px 16px;}"
    "QPushButton:hover { background-color: #58F0FF; }";

} // namespace

StandaloneDicomTagDialog::StandaloneDicomTagDialog(QList<StandaloneDicomTagItem> items, QWidget* parent)
    : QDialog(parent), tagItems(std::move(items))
{
    setupUi();
    rebuildTagTree();
    applyFilter();
}

StandaloneDicomTagDialog::~StandaloneDicomTagDialog() = default;

void StandaloneDicomTagDialog::setupUi()
{
    resize(1080, 720);
    setMinimumSize(900, 600);
    setModal(false);
    setStyleSheet(QString::fromLatin1(kDialogStyle));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(12);

    searchEdit = new QLineEdit(this);
    tagTree = new QTreeWidget(this);
    emptyLabel = new QLabel(this);
    valueView = new QPlainTextEdit(this);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    okButton = buttons->button(QDialogButtonBox::Ok);

    layout->addWidget(searchEdit);
    // The tree and the empty label have the same stretch and applyFilter() shows one of them at a
    // time, so either fills the same space.
    layout->addWidget(tagTree, 1);
    layout->addWidget(emptyLabel, 1);
    layout->addWidget(valueView);
    layout->addWidget(buttons);

    filterTimer = new QTimer(this);
    filterTimer->setSingleShot(true);
    // Each keystroke starts the 180 ms again, so a quickly typed word causes one pass over the
    // tree instead of one per letter.
    filterTimer->setInterval(180);

    tagTree->setColumnCount(4);
    tagTree->setHeaderLabels({QStringLiteral("Tag"), QStringLiteral("Keyword"), QStringLiteral("VR"),
                              QStringLiteral("Value")});
    tagTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tagTree->setSelectionBehavior(QAbstractItemView::SelectRows);
    tagTree->setSelectionMode(QAbstractItemView::SingleSelection);
    tagTree->setAlternatingRowColors(true);
    // Lets the view measure one row and reuse its height, which holds because cellText() keeps
    // values on a single line.
    tagTree->setUniformRowHeights(true);
    // Top-level rows get no branch control from the view; the triangle icon in column 0 shows
    // whether they are open.
    tagTree->setRootIsDecorated(false);
    tagTree->setIndentation(18);
    tagTree->setIconSize(QSize(12, 12));
    QHeaderView* header = tagTree->header();
    header->setStretchLastSection(true);
    header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(1, QHeaderView::Interactive);
    tagTree->setColumnWidth(1, 320);
    header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(3, QHeaderView::Stretch);

    // The selected row's whole value: every line, however long, to read, scroll and copy.
    valueView->setObjectName(QStringLiteral("dicomTagValueView"));
    valueView->setReadOnly(true);
    valueView->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    valueView->setFixedHeight(120);

    emptyLabel->setAlignment(Qt::AlignCenter);
    emptyLabel->setTextFormat(Qt::PlainText);
    emptyLabel->setStyleSheet(QStringLiteral("color: #8D98A8; font-size: 13px; background: transparent;"));

    refreshTexts();

    connect(searchEdit, &QLineEdit::textChanged, filterTimer, [this] { filterTimer->start(); });
    connect(filterTimer, &QTimer::timeout, this, [this] { applyFilter(); });
    connect(tagTree, &QTreeWidget::itemExpanded, this,
            [](QTreeWidgetItem* item) { item->setIcon(0, buildTriangleIcon(true)); });
    connect(tagTree, &QTreeWidget::itemCollapsed, this,
            [](QTreeWidgetItem* item) { item->setIcon(0, buildTriangleIcon(false)); });
    // The current item can be null, for example when the tree is emptied, and the view is then
    // cleared. Plain text keeps markup in a value literal.
    connect(tagTree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current) {
        valueView->setPlainText(current ? current->data(3, kWholeValueRole).toString() : QString());
    });
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { QDialog::accept(); });
}

// Can be called again to fetch the texts anew; the column headers are set once in setupUi() and
// stay as they are.
void StandaloneDicomTagDialog::refreshTexts()
{
    setWindowTitle(textOf("dialog.dicomTags.title"));
    if (searchEdit)
        searchEdit->setPlaceholderText(textOf("dialog.dicomTags.searchPlaceholder"));
    if (emptyLabel)
        emptyLabel->setText(textOf("dialog.dicomTags.empty"));
    if (okButton)
        okButton->setText(textOf("dialog.dicomTags.ok"));
}

void StandaloneDicomTagDialog::scheduleFilter()
{
    if (filterTimer)
        filterTimer->start();
}

// Replaces all rows with new ones built from tagItems. It does not filter, so applyFilter() has to
// follow for the search text to take effect on the new rows.
void StandaloneDicomTagDialog::rebuildTagTree()
{
    if (!tagTree)
        return;
    tagTree->setUpdatesEnabled(false);
    tagTree->clear();
    for (const StandaloneDicomTagItem& item : tagItems)
        appendTagItem(nullptr, item);
    for (int i = 0; i < tagTree->topLevelItemCount(); ++i)
        refreshExpandableIcon(tagTree->topLevelItem(i));
    tagTree->setUpdatesEnabled(true);
}

// Adds the item and then its children, depth first. The row is attached to its parent or to the
// tree before the recursion, and from then on that owner deletes it.
void StandaloneDicomTagDialog::appendTagItem(QTreeWidgetItem* parent, const StandaloneDicomTagItem& item) const
{
    if (!tagTree)
        return;
    auto* row = new QTreeWidgetItem(QStringList{item.tag, item.keyword, item.vr, cellText(item.value)});
    for (int column = 0; column < 3; ++column)
        row->setData(column, Qt::ToolTipRole, ::standalone::ui::plainTextToolTip(row->text(column)));
    row->setData(3, kWholeValueRole, item.value);
    row->setData(3, Qt::ToolTipRole, valueToolTip(item.value));
    if (parent)
        parent->addChild(row);
    else
        tagTree->addTopLevelItem(row);
    // The row has no child rows yet at this point, so the icon is chosen from the item's own
    // children.
    row->setIcon(0, item.children.isEmpty() ? QIcon() : buildTriangleIcon(false));
    for (const StandaloneDicomTagItem& child : item.children)
        appendTagItem(row, child);
}

QString StandaloneDicomTagDialog::wholeValue(const QTreeWidgetItem* item)
{
    if (!item)
        return QString();
    // A stored empty value is still a valid variant and is returned as empty; the cell text serves
    // only rows with nothing stored.
    const QVariant whole = item->data(3, kWholeValueRole);
    return whole.isValid() ? whole.toString() : item->text(3);
}

// An empty keyword matches everything, even a null item; a null item matches nothing else. Case is
// ignored.
bool StandaloneDicomTagDialog::matchesKeyword(const QTreeWidgetItem* item, const QString& keyword)
{
    if (!item || keyword.isEmpty())
        return keyword.isEmpty();
    for (int column = 0; column < 3; ++column)
        if (item->text(column).indexOf(keyword, 0, Qt::CaseInsensitive) != -1)
            return true;
    // Searches the full value, so a keyword at character 5000 is found although the cell stops at
    // 1000, and the arrows drawn for line breaks do not get in the way.
    return wholeValue(item).indexOf(keyword, 0, Qt::CaseInsensitive) != -1;
}

// Works from the leaves up: a row stays visible if it matches or if a descendant does, so the path
// to a hit is kept. A matching parent does not keep its non-matching children visible.
bool StandaloneDicomTagDialog::updateTreeItemFilter(QTreeWidgetItem* item, const QString& keyword) const
{
    if (!item)
        return false;
    const bool matchesSelf = matchesKeyword(item, keyword);
    bool anyChildVisible = false;
    // The recursive call stands left of the || so that it runs for every child. The other way
    // round, the first visible child would end the calls and later siblings would keep their old
    // state.
    for (int i = 0; i < item->childCount(); ++i)
        anyChildVisible = updateTreeItemFilter(item->child(i), keyword) || anyChildVisible;
    const bool visible = matchesSelf || anyChildVisible;
    item->setHidden(!visible);

    // Only rows that match themselves are highlighted; ancestors shown just for their children
    // keep the default colour.
    const QBrush brush(!keyword.isEmpty() && matchesSelf ? kHighlightTextColor : kDefaultTextColor);
    for (int column = 0; column < 4; ++column)
        item->setForeground(column, brush);

    // Hits below a row open it, and clearing the search collapses the whole tree. With a keyword
    // but no visible child, the row keeps the state it had.
    if (!keyword.isEmpty() && anyChildVisible)
        item->setExpanded(true);
    else if (keyword.isEmpty())
        item->setExpanded(false);
    refreshRowIcon(item);
    return visible;
}

void StandaloneDicomTagDialog::applyFilter()
{
    if (!searchEdit || !tagTree || !emptyLabel)
        return;
    tagTree->setUpdatesEnabled(false);
    // Surrounding spaces are ignored, so a search of spaces alone counts as no filter.
    const QString keyword = searchEdit->text().trimmed();
    bool anyVisible = false;
    for (int i = 0; i < tagTree->topLevelItemCount(); ++i)
        anyVisible = updateTreeItemFilter(tagTree->topLevelItem(i), keyword) || anyVisible;
    // With no tags at all the loop finds nothing visible either, so an empty list and a search
    // without hits both end at the empty label.
    tagTree->setVisible(anyVisible);
    if (valueView)
        valueView->setVisible(anyVisible);
    emptyLabel->setVisible(!anyVisible);
    tagTree->setUpdatesEnabled(true);
    tagTree->viewport()->update();
}

} // namespace app::standalone::ui
