#pragma once

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

class QGridLayout;

// The grid container of the centre area: one cell widget per (row, column), made by the owner's
// factory, in a QGridLayout. Resizing keeps every cell whose position survives. Rows and columns
// count from 1. GUI thread only.
class CenterGridView : public QWidget {
public:
    struct GridCellItem {
        int row = 0;
        int col = 0;
        QWidget* view = nullptr; // a Qt child of the grid, not owned by the record
    };

    using CellFactory = std::function<QWidget*(int row, int col, QWidget* parent)>;

    CenterGridView(int rows, int cols, CellFactory factory, QWidget* parent);
    ~CenterGridView() override;

    int rows() const { return rowCount; }
    int cols() const { return colCount; }
    void updateGridLayout(int rows, int cols);
    // Non-null cells by row, then column.
    QList<QWidget*> orderedCellViews() const;
    QWidget* createCellView(int row, int col);
    int findCellIndex(int row, int col) const;
    static QString buildCellKey(int row, int col);

private:
    int rowCount = 0;
    int colCount = 0;
    CellFactory cellFactory;
    QGridLayout* gridLayout = nullptr;
    QList<GridCellItem> cells; // creation order
};
