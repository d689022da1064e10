#pragma once

// The series rows of the left panel's study list, found by walking its model.

#include "ui/standalone_left_panel.h"
#include "ui/standalone_series_group.h"
#include "ui/study_series_list_widget.h"

#include <QModelIndex>
#include <QStandardItemModel>
#include <QString>

#include <functional>

namespace velmora::test::gl {

// Calls `visit` with every display-set (series) row of the list, depth first.
inline void forEachSeriesRow(const StandaloneLeftPanel& left, const std::function<void(const QModelIndex&)>& visit)
{
    const QStandardItemModel* model = left.seriesListWidget()->model;
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        for (int r = 0; r < model->rowCount(parent); ++r) {
            const QModelIndex index = model->index(r, 0, parent);
            if (index.data(DisplaySetRowRole).toBool())
                visit(index);
            walk(index);
        }
    };
    walk(QModelIndex());
}

// The last series row with that description; invalid when there is none.
inline QModelIndex seriesRow(const StandaloneLeftPanel& left, const QString& description)
{
    QModelIndex found;
    forEachSeriesRow(left, [&](const QModelIndex& index) {
        if (index.data(SeriesDescriptionRole).toString() == description)
            found = index;
    });
    return found;
}

} // namespace velmora::test::gl
