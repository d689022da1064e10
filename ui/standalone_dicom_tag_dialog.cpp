#include "ui/standalone_dicom_tag_dialog.h"

#include "services/language_service.h"
#include "ui/plain_text.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace app::standalone::ui {

namespace {

const QColor kDefaultTextColor = QColor::fromString("#D7DCE2");
const QColor kHighlightTextColor = QColor::fromString("#20D7E5");

QString textOf(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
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
    painter.end();
    return QIcon(pixmap);
}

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
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    okButton = buttons->button(QDialogButtonBox::Ok);

    layout->addWidget(searchEdit);
    layout->addWidget(tagTree, 1);
    layout->addWidget(emptyLabel, 1);
    layout->addWidget(buttons);

    filterTimer = new QTimer(this);
    filterTimer->setSingleShot(true);
    filterTimer->setInterval(180);

    tagTree->setColumnCount(4);
    tagTree->setHeaderLabels({QStringLiteral("Tag"), QStringLiteral("Keyword"), QStringLiteral("VR"),
                              QStringLiteral("Value")});
    tagTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tagTree->setSelectionBehavior(QAbstractItemView::SelectRows);
    tagTree->setSelectionMode(QAbstractItemView::SingleSelection);
    tagTree->setAlternatingRowColors(true);
    tagTree->setUniformRowHeights(true);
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
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { QDialog::accept(); });
}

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

void StandaloneDicomTagDialog::appendTagItem(QTreeWidgetItem* parent, const StandaloneDicomTagItem& item) const
{
    if (!tagTree)
        return;
    auto* row = new QTreeWidgetItem(QStringList{item.tag, item.keyword, item.vr, item.value});
    for (int column = 0; column < 4; ++column)
        row->setData(column, Qt::ToolTipRole, ::standalone::ui::plainTextToolTip(row->text(column)));
    if (parent)
        parent->addChild(row);
    else
        tagTree->addTopLevelItem(row);
    row->setIcon(0, item.children.isEmpty() ? QIcon() : buildTriangleIcon(false));
    for (const StandaloneDicomTagItem& child : item.children)
        appendTagItem(row, child);
}

bool StandaloneDicomTagDialog::matchesKeyword(const QTreeWidgetItem* item, const QString& keyword)
{
    if (!item || keyword.isEmpty())
        return keyword.isEmpty();
    for (int column = 0; column < 4; ++column)
        if (item->text(column).indexOf(keyword, 0, Qt::CaseInsensitive) != -1)
            return true;
    return false;
}

bool StandaloneDicomTagDialog::updateTreeItemFilter(QTreeWidgetItem* item, const QString& keyword) const
{
    if (!item)
        return false;
    const bool matchesSelf = matchesKeyword(item, keyword);
    bool anyChildVisible = false;
    for (int i = 0; i < item->childCount(); ++i)
        anyChildVisible = updateTreeItemFilter(item->child(i), keyword) || anyChildVisible;
    const bool visible = matchesSelf || anyChildVisible;
    item->setHidden(!visible);

    const QBrush brush(!keyword.isEmpty() && matchesSelf ? kHighlightTextColor : kDefaultTextColor);
    for (int column = 0; column < 4; ++column)
        item->setForeground(column, brush);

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
    const QString keyword = searchEdit->text().trimmed();
    bool anyVisible = false;
    for (int i = 0; i < tagTree->topLevelItemCount(); ++i)
        anyVisible = updateTreeItemFilter(tagTree->topLevelItem(i), keyword) || anyVisible;
    tagTree->setVisible(anyVisible);
    emptyLabel->setVisible(!anyVisible);
    tagTree->setUpdatesEnabled(true);
    tagTree->viewport()->update();
}

} // namespace app::standalone::ui
