#pragma once

// Records passed between the widgets of the left panel: the group mode, one group of series as the
// panel builds it, the header's summary, and the data roles of a series row.

#include "services/models/display_set.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <QtCore/qnamespace.h>

#include <cstdint>

enum class StandaloneSeriesGroupMode : std::int32_t {
    Study = 0,
    Patient = 1,
    Modality = 2,
    Time = 3,
};

struct StandaloneSeriesGroup {
    QString key;
    StandaloneSeriesGroupMode mode = StandaloneSeriesGroupMode::Study;
    QString title;
    QString subtitle;
    QString latestStudyDate;
    QStringList modalities;  // normalised, in order of first appearance
    QString description;     // study mode only
    std::int32_t studyCount = 0;
    std::int32_t seriesCount = 0;
    std::int32_t imageCount = 0;
    QList<services::models::DisplaySet> displaySets;
};

struct StandaloneSeriesSearchHeaderState {
    StandaloneSeriesGroupMode groupMode = StandaloneSeriesGroupMode::Study;
    QString groupModeTitle;
    std::int32_t groupCount = 0;
    std::int32_t seriesCount = 0;
    std::int32_t imageCount = 0;
};

// Data roles of a series row of the study tree, read by the row delegate.
enum DisplaySetItemRole : int {
    CachedProgressRole = Qt::UserRole + 1,      // int 0..100
    ThumbnailRole = Qt::UserRole + 2,           // QImage
    SeriesNumberRole = Qt::UserRole + 3,        // QString
    ModalityRole = Qt::UserRole + 4,            // QString
    SeriesDescriptionRole = Qt::UserRole + 5,   // QString
    ImageCountRole = Qt::UserRole + 6,          // qint64
    FirstInGroupRole = Qt::UserRole + 7,        // bool
    LastInGroupRole = Qt::UserRole + 8,         // bool
    DisplaySetRowRole = Qt::UserRole + 9,       // bool
    DeleteHoveredRole = Qt::UserRole + 10,      // bool
    DeleteConfirmingRole = Qt::UserRole + 11,   // bool
    RowHoveredRole = Qt::UserRole + 12,         // bool
};
