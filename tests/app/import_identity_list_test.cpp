// Two patients' images under one Series Instance UID (written by pydicom at test time, at the same
// places), imported through the real controller: the study list shows each patient's study with
// its own series of its own images, and opening the second patient's series shows only its images.
// A second patient's files under the first one's SOP Instance UIDs, imported after them, take none
// of the first patient's images: each series shows its own patient's pixels (read with pydicom).

#include "app/standalone/controllers/standalone_app_controller.h"
#include "data/dicom/image_id.h"
#include "ui/center_view_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QSet>

#include "support/file_identities.h"
#include "support/future_wait.h"
#include "support/library_fixture.h"
#include "support/python_fixture.h"

using app::standalone::controllers::StandaloneAppController;
using velmora::test::waitUntil;

namespace {

class ImportIdentityListTest : public velmora::test::ThreeSeriesLibraryTest {};

} // namespace

TEST_F(ImportIdentityListTest, EachPatientsImagesAreListedAndShownAsASeriesOfTheirOwn)
{
    const QString folder = profile.path(QStringLiteral("shared"));
    QString error;
    ASSERT_TRUE(velmora::test::runPythonFixture(QStringLiteral("identity_series.py"), folder, &error,
                                                {QStringLiteral("shared")}))
        << error.toStdString();

    StandaloneAppController controller(qApp);
    controller.launch();
    controller.browserWindow().show();
    controller.importSelectedPaths({folder});
    ASSERT_TRUE(waitUntil([&] { return controller.pendingLibraryTaskCount() == 0; }, 120000));
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join(u'\n').toStdString();

    // Patient -> its study groups' series, as the list is given them.
    QMap<QString, QList<services::models::DisplaySet>> seriesOfPatient;
    for (const auto& group : controller.libraryGroups()) {
        for (const auto& set : group.displaySets) {
            for (const QString& id : set.imageIds)
                EXPECT_TRUE(data::dicom::wadouri::parseImageId(id).filePath.contains(u"/managed-dicom/"_qs));
            if (group.patientId.startsWith(u"ID"_qs))
                seriesOfPatient[group.patientId + u' ' + group.patientName].append(set);
        }
    }
    ASSERT_EQ(seriesOfPatient.size(), 2);
    const QList<services::models::DisplaySet> first = seriesOfPatient.value(u"IDA001 ALDER^ANNA"_qs);
    const QList<services::models::DisplaySet> second = seriesOfPatient.value(u"IDB002 BIRCH^BEN"_qs);
    ASSERT_EQ(first.size(), 1);
    ASSERT_EQ(second.size(), 1);
    EXPECT_EQ(first.first().imageIds.size(), 30);
    EXPECT_EQ(second.first().imageIds.size(), 10);
    EXPECT_NE(first.first().seriesInstanceUid, second.first().seriesInstanceUid);

    // The second patient's series opens with its own images only.
    controller.handleDisplaySetClicked(second.first());
    CenterViewPanel* center = controller.browserWindow().centerViewPanel();
    ASSERT_TRUE(waitUntil([&] {
        return center->getDefaultModeViewportSeriesId(1, 1) == second.first().seriesInstanceUid
               && !center->getDefaultModeViewportCurrentImageId(1, 1).isEmpty();
    }, 60000));
    EXPECT_TRUE(second.first().imageIds.contains(center->getDefaultModeViewportCurrentImageId(1, 1)));
    // Stepping through the stack meets the 10 images of the second patient and comes round again.
    center->selectDefaultViewport(1, 1);
    QSet<QString> met;
    for (int step = 0; step < 12; ++step) {
        center->jumpSelectedDefaultViewportFrameByOffset(1, true);
        const QString shown = center->getDefaultModeViewportCurrentImageId(1, 1);
        EXPECT_TRUE(second.first().imageIds.contains(shown)) << shown.toStdString();
        met.insert(shown);
    }
    EXPECT_EQ(met.size(), 10);
}

TEST_F(ImportIdentityListTest, AnotherPatientsFilesUnderTheSameSopUidsTakeNoImageOfTheFirst)
{
    const QString folder = profile.path(QStringLiteral("sopclash"));
    QString error;
    ASSERT_TRUE(velmora::test::runPythonFixture(QStringLiteral("identity_series.py"), folder, &error,
                                                {QStringLiteral("sopclash")}))
        << error.toStdString();
    QStringList ofA;
    QStringList ofB;
    for (const QString& name : QDir(folder).entryList({QStringLiteral("*.dcm")}, QDir::Files, QDir::Name))
        (name.startsWith(u'a') ? ofA : ofB).append(folder + u'/' + name);
    ASSERT_EQ(ofA.size(), 4);
    ASSERT_EQ(ofB.size(), 5);

    StandaloneAppController controller(qApp);
    controller.launch();
    controller.browserWindow().show();
    for (const QStringList& files : {ofA, ofB}) {
        controller.importSelectedPaths(files);
        ASSERT_TRUE(waitUntil([&] { return controller.pendingLibraryTaskCount() == 0; }, 120000));
    }
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join(u'\n').toStdString();

    // Patient ID -> image counts of its series.
    QMap<QString, QList<qsizetype>> countsOfPatient;
    QList<services::models::DisplaySet> clashing;
    for (const auto& group : controller.libraryGroups()) {
        for (const auto& set : group.displaySets) {
            if (!group.patientId.startsWith(u"ID"_qs))
                continue;
            countsOfPatient[group.patientId].append(set.imageIds.size());
            clashing.append(set);
        }
    }
    for (auto& counts : countsOfPatient)
        std::sort(counts.begin(), counts.end());
    EXPECT_EQ(countsOfPatient.value(u"IDA001"_qs), QList<qsizetype>({4}));
    EXPECT_EQ(countsOfPatient.value(u"IDB002"_qs), QList<qsizetype>({2, 3}));

    // Each series, opened in the cell and stepped through, shows its own patient's images.
    CenterViewPanel* center = controller.browserWindow().centerViewPanel();
    for (const auto& set : clashing) {
        SCOPED_TRACE(set.seriesInstanceUid.toStdString());
        controller.handleDisplaySetClicked(set);
        ASSERT_TRUE(waitUntil([&] {
            return center->getDefaultModeViewportSeriesId(1, 1) == set.seriesInstanceUid
                   && !center->getDefaultModeViewportCurrentImageId(1, 1).isEmpty();
        }, 60000));
        center->selectDefaultViewport(1, 1);
        QStringList shownFiles;
        for (qsizetype step = 0; step < set.imageIds.size(); ++step) {
            const QString shown = center->getDefaultModeViewportCurrentImageId(1, 1);
            EXPECT_TRUE(set.imageIds.contains(shown)) << shown.toStdString();
            shownFiles.append(data::dicom::wadouri::parseImageId(shown).filePath);
            center->jumpSelectedDefaultViewportFrameByOffset(1, true);
        }
        shownFiles.removeDuplicates();
        EXPECT_EQ(shownFiles.size(), set.imageIds.size());
        QString patient;
        for (const auto& group : controller.libraryGroups())
            for (const auto& listed : group.displaySets)
                if (listed.seriesInstanceUid == set.seriesInstanceUid)
                    patient = group.patientId;
        for (const auto& [file, identity] : velmora::test::fileIdentities(shownFiles).asKeyValueRange()) {
            EXPECT_EQ(identity.patientId, patient) << file.toStdString();
            EXPECT_EQ(identity.owner, patient == u"IDA001"_qs ? 1 : 2) << file.toStdString();
        }
    }
}
