#pragma once

// A controller test's starting point: a temporary profile whose library holds three CT series of
// two slices each ("Series 1" to "Series 3", numbers 1 to 3) of one study, imported before the
// program starts, with the controller's dialogs answered by the test.

#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QList>
#include <QString>

#include <vector>

#include "support/app_profile.h"
#include "support/controller_dialogs.h"
#include "support/future_wait.h"

namespace velmora::test {

class ThreeSeriesLibraryTest : public ::testing::Test {
protected:
    AppProfile profile;
    ControllerDialogs dialogs;
    QList<std::vector<DicomFile>> series; // three series of one study

    void SetUp() override
    {
        ASSERT_TRUE(profile.isValid());
        const QString study = generateUid();
        for (int i = 0; i < 3; ++i) {
            DicomImageOptions options = ctOptions();
            options.studyInstanceUid = study;
            options.seriesNumber = i + 1;
            options.seriesDescription = QStringLiteral("Series %1").arg(i + 1);
            series.append(writeDicomSeries(profile.path(QStringLiteral("in/s%1").arg(i)), options, 2));
        }
        ASSERT_TRUE(waitForFuture(
            services::standalone::StandaloneDicomImportService::instance().importPaths({profile.path("in")}), 120000));
    }

    QString database() const { return profile.path(QStringLiteral("library.sqlite")); }
    QString uid(int i) const { return series.at(i).front().seriesInstanceUid; }

    // The image id of a series' first image, as the library lists it.
    QString firstImageId(int i) const
    {
        for (const auto& group : services::standalone::StandaloneDicomImportService::instance().loadStudyDisplaySetGroups())
            for (const auto& set : group.displaySets)
                if (set.seriesInstanceUid == uid(i) && !set.imageIds.isEmpty())
                    return set.imageIds.first();
        return QString();
    }

    // A stored length measurement on a series' first image, before the program starts.
    void storeMeasurement(int i, const QString& id) const
    {
        auto& db = services::standalone::StandaloneDicomDatabase::instance();
        ASSERT_TRUE(db.init());
        services::standalone::StandaloneMeasurementRecord record;
        record.id = id;
        record.seriesInstanceUid = uid(i);
        record.referencedImageId = firstImageId(i);
        record.toolName = QStringLiteral("Length");
        record.createdAt = record.updatedAt = QDateTime::currentDateTime();
        record.points = {{0, 1, 2, 3}, {1, 4, 5, 6}};
        ASSERT_TRUE(db.upsertMeasurement(record));
    }
};

} // namespace velmora::test
