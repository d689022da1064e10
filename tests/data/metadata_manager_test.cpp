/*
 * Exercises the process-wide store that maps image ids to shared, read-only gdcm data sets. The
 * fixture purges the singleton before and after a test, because entries would otherwise leak from
 * one test into the next. Tests add data sets under ids built by buildFileImageId and read them
 * back, checking which object comes back, who keeps it alive, and what empty ids and null data
 * sets do. The last two tests use files read with gdcm and several threads working on the store at
 * once.
 */
#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/tag_read.h"
#include "support/dicom_factory.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrent>

#include <gdcmReader.h>

using data::dicom::MetaDataManager;
using data::dicom::wadouri::buildFileImageId;

namespace {

std::shared_ptr<const gdcm::DataSet> dataSetWithModality(const char* modality)
{
    auto ds = std::make_shared<gdcm::DataSet>();
    ds->Replace(velmora::test::textElement(0x0008, 0x0060, "CS", modality));
    return ds;
}

// A failed lookup becomes the text "<null>", so a comparison reports a readable mismatch where
// dereferencing the null pointer would crash the test.
QString modalityOf(const std::shared_ptr<const gdcm::DataSet>& ds)
{
    return ds ? data::dicom::tagRead::readTagRawString(*ds, QStringLiteral("00080060")) : QStringLiteral("<null>");
}

class MetaDataManagerTest : public ::testing::Test {
protected:
    void SetUp() override { MetaDataManager::instance().purge(); }
    void TearDown() override { MetaDataManager::instance().purge(); }

    // Binding the reference does not copy the store. GoogleTest builds a new fixture object for
    // each test, but the object behind this reference is the same one throughout, which is why
    // SetUp and TearDown have to purge it.
    MetaDataManager& store = MetaDataManager::instance();
    const QString frame1 = buildFileImageId(QStringLiteral("/data/series 1/img.dcm"), 1);
    const QString frame2 = buildFileImageId(QStringLiteral("/data/series 1/img.dcm"), 2);
};

TEST_F(MetaDataManagerTest, IsOneProcessWideStore)
{
    EXPECT_EQ(&MetaDataManager::instance(), &store);
}

TEST_F(MetaDataManagerTest, AddThenGetReturnsTheSameObject)
{
    const auto ds = dataSetWithModality("CT");
    store.add(frame1, ds);
    EXPECT_EQ(store.get(frame1), ds);
    EXPECT_EQ(store.get(frame2), nullptr);
    // Ids are exact keys: no normalisation of the frame item or the prefix.
    EXPECT_EQ(store.get(frame1 + QStringLiteral("&x=1")), nullptr);
    EXPECT_EQ(store.get(frame1.toUpper()), nullptr);
}

TEST_F(MetaDataManagerTest, EmptyIdOrNullDataSetIsIgnored)
{
    // QString() is null while the literal is empty but not null; both forms count as an empty id
    // and must leave the store unchanged.
    store.add(QString(), dataSetWithModality("CT"));
    store.add(QStringLiteral(""), dataSetWithModality("CT"));
    store.add(frame1, std::shared_ptr<const gdcm::DataSet>());
    EXPECT_EQ(store.get(QString()), nullptr);
    EXPECT_EQ(store.get(frame1), nullptr);

    const auto ds = dataSetWithModality("MR");
    store.add(frame1, ds);
    store.add(frame1, std::shared_ptr<const gdcm::DataSet>()); // does not clear the entry
    EXPECT_EQ(store.get(frame1), ds);
    store.remove(QString());
    EXPECT_EQ(store.get(frame1), ds);
}

TEST_F(MetaDataManagerTest, SecondAddReplacesAndReleasesTheFirst)
{
    auto first = dataSetWithModality("CT");
    // The weak pointer watches the first data set without owning it. After the move below the
    // store has the last strong reference, so expired() turns true just when the second add lets
    // go of it.
    std::weak_ptr<const gdcm::DataSet> firstWeak = first;
    store.add(frame1, std::move(first));
    store.add(frame1, dataSetWithModality("PT"));
    EXPECT_EQ(modalityOf(store.get(frame1)), QStringLiteral("PT"));
    EXPECT_TRUE(firstWeak.expired());
}

TEST_F(MetaDataManagerTest, FramesOfOneFileShareOneDataSet)
{
    const auto ds = dataSetWithModality("CT");
    store.add(frame1, ds);
    store.add(frame2, ds);
    EXPECT_EQ(store.get(frame1).get(), store.get(frame2).get());

    // Removal works per id, not per data set: frame 1 still finds the shared object after frame 2
    // is gone.
    store.remove(frame2);
    EXPECT_EQ(store.get(frame2), nullptr);
    EXPECT_EQ(store.get(frame1), ds);
    store.remove(frame2); // already gone: nothing changes
    store.remove(QStringLiteral("wadouri:file:///elsewhere.dcm?frame=1"));
    EXPECT_EQ(store.get(frame1), ds);
}

TEST_F(MetaDataManagerTest, PurgeDropsEveryEntryButHoldersKeepTheirDataSet)
{
    const auto held = dataSetWithModality("NM");
    store.add(frame1, held);
    store.add(frame2, dataSetWithModality("CT"));
    store.purge();
    EXPECT_EQ(store.get(frame1), nullptr);
    EXPECT_EQ(store.get(frame2), nullptr);
    EXPECT_EQ(modalityOf(held), QStringLiteral("NM")); // still usable by whoever holds it
    store.purge(); // purging an empty store is fine
    store.add(frame1, held);
    EXPECT_EQ(store.get(frame1), held);
}

TEST_F(MetaDataManagerTest, CopyingAddStoresAnIndependentCopy)
{
    gdcm::DataSet original;
    original.Replace(velmora::test::textElement(0x0008, 0x0060, "CS", "CT"));
    store.add(frame1, original);
    // Replace puts a new Modality element into the caller's data set. The store must still answer
    // CT, which shows that this overload of add took a copy and did not keep a reference to
    // original.
    original.Replace(velmora::test::textElement(0x0008, 0x0060, "CS", "MR"));
    EXPECT_EQ(modalityOf(store.get(frame1)), QStringLiteral("CT"));
    store.add(QString(), original);
    EXPECT_EQ(store.get(QString()), nullptr);
}

TEST_F(MetaDataManagerTest, HoldsDataSetsOfRealFiles)
{
    QTemporaryDir dir;
    const auto files = velmora::test::writeCtSeries(dir.path(), 2);
    for (const auto& f : files) {
        auto reader = std::make_shared<gdcm::Reader>();
        reader->SetFileName(QFile::encodeName(f.path).constData());
        ASSERT_TRUE(reader->Read());
        // The data set is copied out of the reader, which is destroyed at the end of each pass.
        // The second loop therefore reads objects that are kept alive by the store alone.
        const auto ds = std::make_shared<const gdcm::DataSet>(reader->GetFile().GetDataSet());
        store.add(buildFileImageId(f.path, 1), ds);
    }
    for (const auto& f : files) {
        const auto ds = store.get(buildFileImageId(f.path, 1));
        ASSERT_TRUE(ds);
        EXPECT_EQ(data::dicom::tagRead::readTagRawString(*ds, QStringLiteral("00080018")), f.sopInstanceUid);
    }
}

// Loaders register and the GUI thread reads, removes and purges at the same time.
TEST_F(MetaDataManagerTest, ConcurrentUseKeepsEntriesConsistent)
{
    const auto ct = dataSetWithModality("CT");
    const auto mr = dataSetWithModality("MR");
    QList<QFuture<int>> workers;
    // t is captured by value because the loop changes it while workers run; everything else is
    // captured by reference and must outlive them.
    for (int t = 0; t < 6; ++t)
        workers.append(QtConcurrent::run([&, t] {
            int bad = 0;
            for (int i = 0; i < 2000; ++i) {
                // Six workers share 150 ids: 50 paths times 3 frames. Workers 0 and 3 both use
                // frame 1, for example, so two threads add, read and remove the same ids.
                const QString id = buildFileImageId(QStringLiteral("/d/%1.dcm").arg(i % 50), 1 + t % 3);
                store.add(id, (i % 2) ? ct : mr);
                const auto got = store.get(id);
                // Null is a legal result, since another worker's remove or a purge may come
                // between add and get. Any other pointer than the two registered ones counts as an
                // error.
                if (got && got != ct && got != mr)
                    ++bad;
                if (i % 7 == 0)
                    store.remove(id);
            }
            return bad;
        }));
    for (int i = 0; i < 20; ++i)
        store.purge();
    // result() blocks until its worker is done. The check is a non-fatal EXPECT, so a bad count
    // does not end the test while later workers still use the captured locals.
    for (auto& w : workers)
        EXPECT_EQ(w.result(), 0);
}

} // namespace
