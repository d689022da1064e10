/*
 * Keeps a grid of cell widgets in step with a requested number of rows and columns. The
 * constructor fills the grid through the factory; a resize deletes the cells that fall outside,
 * creates the missing ones and leaves the survivors untouched. The record list and the Qt layout
 * describe the same widgets and must change together. Positions count from 1 in the records and
 * from 0 in the layout.
 */
#include "ui/center_grid_view.h"

#include <QGridLayout>
#include <QSet>

#include <algorithm>

CenterGridView::CenterGridView(int rows, int cols, CellFactory factory, QWidget* parent)
    : QWidget(parent)
    , rowCount(rows)
    , colCount(cols)
    , cellFactory(std::move(factory))
{
    setStyleSheet(QStringLiteral("background-color: #111418;"));
    gridLayout = new QGridLayout(this);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    gridLayout->setSpacing(6);
    // The counts are stored as given, even below 1. A grid built as 0 by 0 stays empty, and a
    // later request for 1 by 1 differs from it and creates the first cell.
    if (cols < 1)
        return;
    for (int r = 1; r <= rows; ++r) {
        for (int c = 1; c <= cols; ++c) {
            if (!cellFactory)
                continue;
            if (QWidget* view = cellFactory(r, c, this)) {
                gridLayout->addWidget(view, r - 1, c - 1);
                cells.append(GridCellItem{r, c, view});
            }
        }
    }
}

CenterGridView::~CenterGridView() = default;

QString CenterGridView::buildCellKey(int row, int col)
{
    // The dash keeps positions distinct: without it, (1, 11) and (11, 1) would both read "111".
    return QStringLiteral("%1-%2").arg(row).arg(col);
}

int CenterGridView::findCellIndex(int row, int col) const
{
    for (qsizetype i = 0; i < cells.size(); ++i) {
        if (cells.at(i).row == row && cells.at(i).col == col)
            return int(i);
    }
    return -1;
}

// Only makes the widget. The caller has to add it to the layout and to the records.
QWidget* CenterGridView::createCellView(int row, int col)
{
    if (!cellFactory)
        return nullptr;
    return cellFactory(row, col, this);
}

void CenterGridView::updateGridLayout(int rows, int cols)
{
    if (!gridLayout)
        return;
    rows = std::max(rows, 1);
    cols = std::max(cols, 1);
    // An unchanged size ends here, so positions for which the factory returned null are not asked
    // for again until the size changes.
    if (rows == rowCount && cols == colCount)
        return;

    QSet<QString> wanted;
    for (int r = 1; r <= rows; ++r)
        for (int c = 1; c <= cols; ++c)
            wanted.insert(buildCellKey(r, c));

    QList<GridCellItem> kept;
    for (const GridCellItem& item : std::as_const(cells)) {
        if (!item.view)
            continue;
        if (wanted.contains(buildCellKey(item.row, item.col))) {
            kept.append(item);
            continue;
        }
        // Deleted now, not later: the cell frees its viewport id before a new cell may ask for it.
        gridLayout->removeWidget(item.view);
        delete item.view;
    }
    cells = kept;

    for (int r = 1; r <= rows; ++r) {
        for (int c = 1; c <= cols; ++c) {
            if (findCellIndex(r, c) >= 0)
                continue;
            if (QWidget* view = createCellView(r, c)) {
                gridLayout->addWidget(view, r - 1, c - 1);
                cells.append(GridCellItem{r, c, view});
            }
        }
    }
    // Survivors keep their layout slot; adding a managed widget again would duplicate its item.
    for (const GridCellItem& item : std::as_const(cells)) {
        if (item.view && gridLayout->indexOf(item.view) < 0)
            gridLayout->addWidget(item.view, item.row - 1, item.col - 1);
    }
    rowCount = rows;
    colCount = cols;
    gridLayout->invalidate();
}

QList<QWidget*> CenterGridView::orderedCellViews() const
{
    QList<GridCellItem> sorted;
    for (const GridCellItem& item : cells) {
        if (item.view)
            sorted.append(item);
    }
    // The records are in creation order. Growing 2 by 1 to 2 by 2 leaves 1-1, 2-1, 1-2, 2-2, which
    // this puts into reading order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const GridCellItem& a, const GridCellItem& b) {
        return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    QList<QWidget*> views;
    views.reserve(sorted.size());
    for (const GridCellItem& item : sorted)
        views.append(item.view);
    return views;
}
