#pragma once

#include <QList>
#include <QString>

// What one stack cell of the centre grid shows: a series, its image ids and the first index shown.
struct CenterStackData {
    QString seriesId;
    QList<QString> imageIds;
    int initialIndex = 0;
};
