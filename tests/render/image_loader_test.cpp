#include "render/cache/image_loader.h"

#include "common/utils/work_pool.h"
#include "data/dicom/cache/frame_cache.h"
#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "data/dicom/loaders/image_loaders.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/iimage_cache.h"
#include "tests/support/dicom_factory.h"
#include "tests/support/future_wait.h"
#include "tests/support/held_pool_thread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QThreadPool>
#include <QPromise>
#include <QTemporaryDir>

#include <gdcmReader.h>

#include <memory>
#include <optional>
#include <vector>
#include <stdexcept>

using data::dicom::cache::ImageFrame;
using data::dicom::cache::ImageLoadObject;
using data::dicom::loaders::ImageRequestIntent;
using render::cache::IImage;
using render::cache::loadAndCacheIImage;
using render::cache::loadAndCacheIImages;
using namespace velmora::test;

namespace {

// Frames of the "vmqueue" scheme stay loading until the test finishes them, so the
// test decides when each slot of the decode queue frees up.
class HeldLoader {
public:
    static HeldLoader& instance()
    {
        static HeldLoader loader;
        return loader;
    }

    QStringList started; // in the order the queue started them
    QHash<QString, ImageRequestIntent> intents;

    void succeed(const QString& id)
    {
        const auto promise = open.take(id);
        ASSERT_TRUE(promise) << id.toStdString();
        promise->addResult(ImageFrame{id, pixels, QStringLiteral("1.2.840.10008.1.2.1")});
        promise->finish();
    }

    void fail(const QString& id, const char* message)
    {
        const auto promise = open.take(id);
        ASSERT_TRUE(promise) << id.toStdString();
        promise->setException(std::make_exception_ptr(std::runtime_error(message)));
        promise->finish();
    }

    // The promise goes away unfinished: the frame future ends cancelled.
    void drop(const QString& id) { open.remove(id); }

    bool isOpen(const QString& id) const { return open.contains(id); }
    QStringList openIds() const { return open.keys(); }

private:
    HeldLoader()
    {
        QTemporaryDir dir;
        DicomImageOptions options = ctOptions();
        options.rows = 8;
        options.columns = 8;
        const DicomFile file = writeDicomImage(dir.path(), QStringLiteral("q.dcm"), options);
        gdcm::Reader reader;
        const QByteArray name = file.path.toLocal8Bit();
        reader.SetFileName(name.constData());
        if (!reader.Read())
            throw std::runtime_error("cannot read the queue test file");
        dataSet = std::make_shared<const gdcm::DataSet>(reader.GetFile().GetDataSet());
        pixels = file.frameBytes(0);

        data::dicom::loaders::registerImageLoader(
            QStringLiteral("vmqueue"), [this](const QString& id, ImageRequestIntent intent) {
                started.append(id);
                intents.insert(id, intent);
                data::dicom::MetaDataManager::instance().add(id, dataSet);
                auto promise = std::make_shared<QPromise<ImageFrame>>();
                promise->start();
                open.insert(id, promise);
                return std::make_shared<ImageLoadObject>(ImageLoadObject{promise->future()});
            });
    }

    std::shared_ptr<const gdcm::DataSet> dataSet;
    QByteArray pixels;
    QHash<QString, std::shared_ptr<QPromise<ImageFrame>>> open;
};

class ImageLoaderQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int testNumber = 0;
        prefix = QStringLiteral("vmqueue:t%1/").arg(++testNumber);
        loader().started.clear();
    }

    // Finishes whatever is still loading so the next test finds all six slots free.
    void TearDown() override
    {
        const bool drained = waitUntil([this] {
            for (const QString& id : loader().openIds())
                loader().succeed(id);
            for (const QFuture<IImage>& future : std::as_const(issued))
                if (!future.isFinished())
                    return false;
            return loader().openIds().isEmpty();
        });
        EXPECT_TRUE(drained);
        QCoreApplication::processEvents();
    }

    static HeldLoader& loader() { return HeldLoader::instance(); }

    QString id(const char* name) const { return prefix + QLatin1String(name); }

    QList<QFuture<IImage>> request(const QStringList& names, ImageRequestIntent intent)
    {
        QList<QString> ids;
        for (const QString& name : names)
            ids.append(name.isEmpty() ? QString() : prefix + name);
        const QList<QFuture<IImage>> futures = loadAndCacheIImages(ids, intent);
        issued.append(futures);
        return futures;
    }

    // Loads started by this test, without the prefix.
    QStringList startedNames() const
    {
        QStringList names;
        for (const QString& started : loader().started)
            if (started.startsWith(prefix))
                names.append(started.mid(prefix.size()));
        return names;
    }

    // Finishes every load of this test as soon as it starts, each freed slot going to the best
    // waiting one, until count loads have started.
    bool finishLoadsUntilStarted(int count)
    {
        return waitUntil([&] {
            for (const QString& open : loader().openIds())
                if (open.startsWith(prefix))
                    loader().succeed(open);
            return startedNames().size() == count;
        });
    }

    // Finishes every load of this test as it starts, until every future it was given has finished.
    bool finishEveryLoad()
    {
        return waitUntil([&] {
            for (const QString& open : loader().openIds())
                if (open.startsWith(prefix))
                    loader().succeed(open);
            for (const QFuture<IImage>& future : std::as_const(issued))
                if (!future.isFinished())
                    return false;
            return true;
        });
    }

    // Runs the event loop a little, so anything that would still start gets its chance.
    static void settle()
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 100)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    static std::string failureText(const QFuture<IImage>& future)
    {
        try {
            data::dicom::futures::takeResult(future);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<image>";
    }

    static const std::exception* failureObject(const QFuture<IImage>& future)
    {
        try {
            QFuture<IImage>(future).waitForFinished();
        } catch (const std::exception& e) {
            return &e; // the stored object outlives the handler: the future keeps it
        }
        return nullptr;
    }

    QString prefix;
    QList<QFuture<IImage>> issued;
};

TEST_F(ImageLoaderQueueTest, SevenRequestsStartSixAndTheSeventhWhenOneFinishes)
{
    const QList<QFuture<IImage>> futures =
        request({"a", "b", "c", "d", "e", "f", "g"}, ImageRequestIntent::Display);
    ASSERT_EQ(futures.size(), 7);
    for (const QFuture<IImage>& future : futures)
        EXPECT_FALSE(future.isFinished());
    settle();
    EXPECT_EQ(startedNames(), QStringList({"a", "b", "c", "d", "e", "f"}));

    loader().succeed(id("c"));
    ASSERT_TRUE(waitForFuture(futures[2]));
    const IImage image = data::dicom::futures::takeResult(futures[2]);
    EXPECT_EQ(image.imageId, id("c"));
    ASSERT_TRUE(image.imageData);
    EXPECT_EQ(image.imageData->GetDimensions()[0], 8);
    ASSERT_TRUE(waitUntil([&] { return startedNames().size() == 7; }));
    EXPECT_EQ(startedNames().last(), QStringLiteral("g"));
}

// At quit the loads waiting for a slot are dropped: their requesters see them fail at once, they
// never start, and the running ones still end with their images.
TEST_F(ImageLoaderQueueTest, CancellingTheWaitingLoadsDropsThemAndLeavesTheRunningOnes)
{
    const QList<QFuture<IImage>> futures =
        request({"a", "b", "c", "d", "e", "f", "g", "h", "i"}, ImageRequestIntent::Background);
    ASSERT_EQ(futures.size(), 9);
    settle();
    ASSERT_EQ(startedNames().size(), 5) << "the prefetch leaves one slot free";

    render::cache::cancelWaitingImageLoads();
    for (qsizetype i = 5; i < futures.size(); ++i) {
        ASSERT_TRUE(waitForFuture(futures[i]));
        EXPECT_NE(failureText(futures[i]), "<image>") << "waiting load " << i;
    }
    for (qsizetype i = 0; i < 5; ++i)
        EXPECT_FALSE(futures[i].isFinished()) << "running load " << i;
    ASSERT_TRUE(finishLoadsUntilStarted(5));
    for (qsizetype i = 0; i < 5; ++i) {
        ASSERT_TRUE(waitForFuture(futures[i]));
        EXPECT_EQ(failureText(futures[i]), "<image>") << "running load " << i;
    }
    settle();
    EXPECT_EQ(startedNames().size(), 5) << "a dropped load started after all";
}

// A running library prefetch leaves a slot free: the image a click asks for starts at once, ahead
// of every prefetch load still waiting, without waiting for one of the prefetch's loads to end.
TEST_F(ImageLoaderQueueTest, AShownImageStartsAtOnceBesideARunningPrefetch)
{
    render::cache::ImageLoadBatch prefetch(ImageRequestIntent::Background);
    QList<QString> library;
    for (int i = 0; i < 12; ++i)
        library.append(id(QStringLiteral("b%1").arg(i).toLatin1().constData()));
    issued.append(prefetch.append(library));
    settle();
    EXPECT_EQ(startedNames(), QStringList({"b0", "b1", "b2", "b3", "b4"})) << "the prefetch runs in five slots";

    request({"clicked"}, ImageRequestIntent::Display);
    EXPECT_EQ(startedNames().size(), 6) << "the clicked image starts on the spot";
    EXPECT_EQ(startedNames().value(5), QStringLiteral("clicked"));
    EXPECT_EQ(loader().intents.value(id("clicked")), ImageRequestIntent::Display);

    // The sixth slot stays the clicked image's until it ends; then the prefetch goes on in five.
    request({"stack1", "stack2"}, ImageRequestIntent::Prefetch);
    loader().succeed(id("b0"));
    ASSERT_TRUE(waitUntil([&] { return startedNames().size() == 7; }));
    EXPECT_EQ(startedNames().value(6), QStringLiteral("stack1")) << "a higher intent passes the prefetch";
    loader().succeed(id("clicked"));
    loader().succeed(id("stack1"));
    ASSERT_TRUE(waitUntil([&] { return startedNames().size() == 8; }));
    EXPECT_EQ(startedNames().value(7), QStringLiteral("stack2"));
    settle();
    EXPECT_EQ(startedNames().size(), 8) << "four prefetch loads and the stack's one keep the last slot free";
    loader().succeed(id("stack2"));
    ASSERT_TRUE(waitUntil([&] { return startedNames().size() == 9; }));
    EXPECT_EQ(startedNames().value(8), QStringLiteral("b5"));
    settle();
    EXPECT_EQ(startedNames().size(), 9);
}

// While a view holds the prefetch back (a volume a user waits for), no library prefetch load starts,
// whatever slots are free, while every other intent still does; the prefetch goes on, in its own
// order, once the last pause has gone, and not before.
TEST_F(ImageLoaderQueueTest, APauseKeepsThePrefetchWaitingUntilTheLastPauseGoes)
{
    auto first = std::make_unique<render::cache::BackgroundLoadPause>();
    EXPECT_TRUE(render::cache::areBackgroundLoadsPaused());
    render::cache::ImageLoadBatch prefetch(ImageRequestIntent::Background);
    issued.append(prefetch.append({id("b0"), id("b1"), id("b2")}));
    request({"slice1", "slice2"}, ImageRequestIntent::Prefetch);
    request({"thumb"}, ImageRequestIntent::Thumbnail);
    ASSERT_TRUE(waitUntil([&] { return startedNames().size() >= 3; }));
    settle();
    EXPECT_EQ(startedNames(), QStringList({"slice1", "slice2", "thumb"})) << "a prefetch load started while paused";

    // A second pause (another view) outlives the first: still nothing of the prefetch starts, also
    // when the running loads end and free their slots.
    auto second = std::make_unique<render::cache::BackgroundLoadPause>();
    first.reset();
    EXPECT_TRUE(render::cache::areBackgroundLoadsPaused());
    for (const char* name : {"thumb", "slice1", "slice2"})
        loader().succeed(id(name));
    settle();
    EXPECT_EQ(startedNames().size(), 3) << "the prefetch started under the second pause";

    // Moved, the pause is still one pause.
    render::cache::BackgroundLoadPause moved(std::move(*second));
    second.reset();
    EXPECT_TRUE(render::cache::areBackgroundLoadsPaused());
    settle();
    EXPECT_EQ(startedNames().size(), 3);

    {
        render::cache::BackgroundLoadPause gone(std::move(moved));
    }
    EXPECT_FALSE(render::cache::areBackgroundLoadsPaused());
    ASSERT_TRUE(waitUntil([&] { return startedNames().size() == 6; })) << "the prefetch did not go on";
    EXPECT_EQ(startedNames().mid(3), QStringList({"b0", "b1", "b2"}));
    ASSERT_TRUE(finishEveryLoad());
}

// Every requester's future is finished in the step that ends the load, not in a later hand-over
// of its own through the event queue: when it finishes, the load still holds its slot. The same for
// a failure, and for a requester that joined the waiting load.
TEST_F(ImageLoaderQueueTest, RequestersGetTheOutcomeInTheStepThatEndsTheLoad)
{
    using render::cache::isShownImageLoading;
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "fails" : "succeeds");
        const QString tag = fails ? QStringLiteral("handover-broken") : QStringLiteral("handover");
        request({tag + "-p0", tag + "-p1", tag + "-p2", tag + "-p3", tag + "-p4", tag + "-p5"},
                ImageRequestIntent::Prefetch);
        settle();
        const QList<QFuture<IImage>> requesters =
            request({tag}, ImageRequestIntent::Display) + request({tag}, ImageRequestIntent::Display);
        ASSERT_FALSE(startedNames().contains(tag)) << "six loads hold every slot";
        std::vector<bool> slotHeldAtDelivery;
        for (QFuture<IImage> future : requesters)
            future.then(QtFuture::Launch::Sync,
                        [&](const QFuture<IImage>&) { slotHeldAtDelivery.push_back(isShownImageLoading()); });
        loader().succeed(prefix + tag + "-p0");
        ASSERT_TRUE(waitUntil([&] { return startedNames().contains(tag); }));
        if (fails)
            loader().fail(prefix + tag, "读取失败");
        else
            loader().succeed(prefix + tag);
        ASSERT_TRUE(waitUntil([&] { return slotHeldAtDelivery.size() == 2; }));
        EXPECT_EQ(slotHeldAtDelivery, (std::vector<bool>{true, true}));
        EXPECT_EQ(failureText(requesters[0]) == "<image>", !fails);
        EXPECT_EQ(failureText(requesters[1]), failureText(requesters[0]));
        EXPECT_FALSE(isShownImageLoading()) << "the slot is given back after the hand-over";
        ASSERT_TRUE(finishEveryLoad());
    }
}

// A view's wait for its shown image counts as loading until it is let go, moved or not; a moved-from
// wait lets nothing go twice.
TEST_F(ImageLoaderQueueTest, AShownImageWaitCountsAsLoadingUntilLetGo)
{
    using render::cache::isShownImageLoading;
    using render::cache::ShownImageWait;
    ASSERT_FALSE(isShownImageLoading());
    {
        std::optional<ShownImageWait> first;
        first.emplace();
        EXPECT_TRUE(isShownImageLoading());
        ShownImageWait moved(std::move(*first));
        first.reset();
        EXPECT_TRUE(isShownImageLoading()) << "the moved wait still holds";
        ShownImageWait other;
        other = std::move(moved); // lets the one other held go, takes the moved one's
        EXPECT_TRUE(isShownImageLoading());
    }
    EXPECT_FALSE(isShownImageLoading()) << "each wait let go once";
}

// A shown image counts as loading from its request until its outcome is delivered, whether it
// waits for a slot, runs, succeeds or fails; loads of the other intents never count.
TEST_F(ImageLoaderQueueTest, AShownImageCountsAsLoadingFromItsRequestUntilDelivered)
{
    using render::cache::isShownImageLoading;
    struct Case {
        const char* name;
        bool fails;
    };
    for (const Case& c : {Case{"shown", false}, Case{"broken", true}}) {
        SCOPED_TRACE(c.name);
        const QString tag = QString::fromLatin1(c.name);
        request({tag + "-p0", tag + "-p1", tag + "-p2", tag + "-p3", tag + "-p4", tag + "-p5"},
                ImageRequestIntent::Prefetch);
        request({tag + "-thumb"}, ImageRequestIntent::Thumbnail);
        request({tag + "-library"}, ImageRequestIntent::Background);
        settle();
        EXPECT_FALSE(isShownImageLoading()) << "prefetch, thumbnail and library loads are not the shown image";

        const QList<QFuture<IImage>> shown = request({tag}, ImageRequestIntent::Display);
        ASSERT_FALSE(startedNames().contains(tag)) << "six loads hold every slot";
        EXPECT_TRUE(isShownImageLoading()) << "waiting for a slot";
        loader().succeed(prefix + tag + "-p0");
        ASSERT_TRUE(waitUntil([&] { return startedNames().contains(tag); }));
        EXPECT_TRUE(isShownImageLoading()) << "running";
        if (c.fails)
            loader().fail(prefix + tag, "读取失败");
        else
            loader().succeed(prefix + tag);
        ASSERT_TRUE(waitForFuture(shown[0]));
        EXPECT_FALSE(isShownImageLoading()) << "delivered";
        // Everything else of the case ends before the next.
        ASSERT_TRUE(finishEveryLoad());
    }
}

TEST_F(ImageLoaderQueueTest, WaitingLoadsStartByPriorityThenNewestBatchThenPosition)
{
    request({"x1", "x2", "x3", "x4", "x5", "x6"}, ImageRequestIntent::Display); // every slot taken
    request({"p1a", "p1b", "p1c"}, ImageRequestIntent::Prefetch);
    request({"p2a", "p2b"}, ImageRequestIntent::Prefetch);
    request({"t"}, ImageRequestIntent::Thumbnail);
    request({"d"}, ImageRequestIntent::Display);
    request({"g"}, ImageRequestIntent::Background);
    request({"o"}, static_cast<ImageRequestIntent>(7)); // unknown intents rank with Background
    // An equal or higher priority moves a waiting id into the newest batch...
    const QList<QFuture<IImage>> raised = request({"p1c"}, ImageRequestIntent::Display);
    // ...a lower one changes nothing.
    const QList<QFuture<IImage>> lowered = request({"p2b"}, ImageRequestIntent::Background);
    settle();
    ASSERT_EQ(startedNames().size(), 6);

    ASSERT_TRUE(finishLoadsUntilStarted(6 + 9));
    EXPECT_EQ(startedNames().mid(6),
              QStringList({"p1c", "d", "t", "p2a", "p2b", "p1a", "p1b", "o", "g"}));
    EXPECT_EQ(loader().intents.value(id("p1c")), ImageRequestIntent::Display);
    EXPECT_EQ(loader().intents.value(id("p2b")), ImageRequestIntent::Prefetch);

    ASSERT_TRUE(waitForFuture(raised[0]));
    ASSERT_TRUE(waitForFuture(lowered[0]));
    EXPECT_EQ(data::dicom::futures::takeResult(raised[0]).imageId, id("p1c"));
    EXPECT_EQ(data::dicom::futures::takeResult(lowered[0]).imageId, id("p2b"));
}

// The full prefetch queues the library in parts over several turns: the parts keep the order of
// one batch, a batch asked for in between still goes first, and a later part naming an id that
// waits in that newer batch leaves it there.
TEST_F(ImageLoaderQueueTest, ABatchQueuedInPartsKeepsOneBatchsOrder)
{
    request({"x1", "x2", "x3", "x4", "x5", "x6"}, ImageRequestIntent::Display); // every slot taken
    render::cache::ImageLoadBatch batch(ImageRequestIntent::Background);
    auto append = [&](const QStringList& names) {
        QList<QString> ids;
        for (const QString& name : names)
            ids.append(prefix + name);
        const QList<QFuture<IImage>> futures = batch.append(ids);
        issued.append(futures);
        return futures;
    };
    EXPECT_EQ(append({"b1", "b2"}).size(), 2);
    request({"later", "n"}, ImageRequestIntent::Background);
    const QList<QFuture<IImage>> part = append({"b3", "n", "b4"});
    ASSERT_EQ(part.size(), 3);
    settle();
    ASSERT_EQ(startedNames().size(), 6);

    ASSERT_TRUE(finishLoadsUntilStarted(6 + 6));
    EXPECT_EQ(startedNames().mid(6), QStringList({"later", "n", "b1", "b2", "b3", "b4"}));
    ASSERT_TRUE(waitForFuture(part[1]));
    EXPECT_EQ(data::dicom::futures::takeResult(part[1]).imageId, id("n"));
}

TEST_F(ImageLoaderQueueTest, DuplicatesShareOneLoadAndAnEmptyIdFailsAtOnce)
{
    const QList<QFuture<IImage>> futures = request({"a", "", "a"}, ImageRequestIntent::Display);
    ASSERT_EQ(futures.size(), 3);
    EXPECT_FALSE(futures[0].isFinished());
    EXPECT_FALSE(futures[2].isFinished());
    ASSERT_TRUE(futures[1].isFinished());
    EXPECT_EQ(failureText(futures[1]), "loadAndCacheIImage: imageId 不能为空");

    // A request while the decode runs joins it too.
    settle();
    const QFuture<IImage> joined = loadAndCacheIImage(id("a"), ImageRequestIntent::Background);
    issued.append(joined);
    EXPECT_FALSE(joined.isFinished());

    loader().succeed(id("a"));
    for (const QFuture<IImage>& future : {futures[0], futures[2], joined})
        ASSERT_TRUE(waitForFuture(future));
    const IImage first = data::dicom::futures::takeResult(futures[0]);
    EXPECT_EQ(data::dicom::futures::takeResult(futures[2]).imageData.Get(), first.imageData.Get());
    EXPECT_EQ(data::dicom::futures::takeResult(joined).imageData.Get(), first.imageData.Get());
    EXPECT_EQ(startedNames(), QStringList({"a"}));

    const QFuture<IImage> empty = loadAndCacheIImage(QString(), ImageRequestIntent::Display);
    ASSERT_TRUE(empty.isFinished());
    EXPECT_EQ(failureText(empty), "loadAndCacheIImage: imageId 不能为空");
    EXPECT_TRUE(loadAndCacheIImages({}, ImageRequestIntent::Display).isEmpty());
}

TEST_F(ImageLoaderQueueTest, AFailureReachesEveryRequesterFreesItsSlotAndIsNotRemembered)
{
    const QList<QFuture<IImage>> first = request({"bad", "b", "c", "d", "e", "f", "w"}, ImageRequestIntent::Display);
    settle();
    const QFuture<IImage> second = loadAndCacheIImage(id("bad"), ImageRequestIntent::Display);
    issued.append(second);
    ASSERT_FALSE(startedNames().contains(QStringLiteral("w")));

    loader().fail(id("bad"), "读取失败: bad");
    ASSERT_TRUE(waitForFuture(first[0]));
    ASSERT_TRUE(waitForFuture(second));
    EXPECT_EQ(failureText(first[0]), "读取失败: bad");
    EXPECT_EQ(failureText(second), "读取失败: bad");
    EXPECT_EQ(failureObject(first[0]), failureObject(second)); // one exception object for all
    ASSERT_TRUE(waitUntil([&] { return startedNames().contains(QStringLiteral("w")); }));
    EXPECT_FALSE(render::cache::IImageCache::instance().getImage(id("bad")));

    // The next request loads again, once a slot is free.
    const QFuture<IImage> retry = loadAndCacheIImage(id("bad"), ImageRequestIntent::Display);
    issued.append(retry);
    loader().succeed(id("b"));
    ASSERT_TRUE(waitUntil([&] { return startedNames().count(QStringLiteral("bad")) == 2; }));
    loader().succeed(id("bad"));
    ASSERT_TRUE(waitForFuture(retry));
    EXPECT_EQ(data::dicom::futures::takeResult(retry).imageId, id("bad"));
}

TEST_F(ImageLoaderQueueTest, ACancelledFrameLoadFailsItsRequestersAndFreesItsSlot)
{
    const QList<QFuture<IImage>> futures = request({"gone", "b", "c", "d", "e", "f", "w"}, ImageRequestIntent::Display);
    settle();
    loader().drop(id("gone"));
    ASSERT_TRUE(waitForFuture(futures[0]));
    EXPECT_NE(failureText(futures[0]), "<image>");
    ASSERT_TRUE(waitUntil([&] { return startedNames().contains(QStringLiteral("w")); }));
}

TEST_F(ImageLoaderQueueTest, ACachedImageStillWaitsForASlotAndReadsNoFrame)
{
    IImage cached;
    cached.imageId = id("cached");
    cached.imageData = vtkSmartPointer<vtkImageData>::New();
    cached.imageData->SetDimensions(1, 1, 1);
    cached.imageData->AllocateScalars(VTK_UNSIGNED_CHAR, 1);
    cached.sizeInBytes = 1;
    render::cache::IImageCache::instance().putImage(cached);

    const QList<QFuture<IImage>> futures =
        request({"b", "c", "d", "e", "f", "g", "cached"}, ImageRequestIntent::Display);
    settle();
    EXPECT_FALSE(futures[6].isFinished()); // no slot yet

    loader().succeed(id("b"));
    ASSERT_TRUE(waitForFuture(futures[6]));
    EXPECT_EQ(data::dicom::futures::takeResult(futures[6]).imageData.Get(), cached.imageData.Get());
    EXPECT_FALSE(startedNames().contains(QStringLiteral("cached")));
}

TEST_F(ImageLoaderQueueTest, ManyRequestsOfOneIdFromSeveralBatchesStayOneLoad)
{
    QList<QFuture<IImage>> all;
    for (int batch = 0; batch < 5; ++batch)
        all.append(request({"same", "same", "other"}, batch % 2 ? ImageRequestIntent::Prefetch
                                                               : ImageRequestIntent::Display));
    settle();
    loader().succeed(id("same"));
    loader().succeed(id("other"));
    for (const QFuture<IImage>& future : all)
        ASSERT_TRUE(waitForFuture(future));
    EXPECT_EQ(startedNames().count(QStringLiteral("same")), 1);
    EXPECT_EQ(startedNames().count(QStringLiteral("other")), 1);
}

} // namespace

// The pool's queue too: with its only thread busy and the prefetch's file reads waiting for it,
// the shown image's file is read before any of them.
TEST(ImageLoaderPoolOrder, AShownImagesReadPassesThePrefetchsReadsOnThePool)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::vector<DicomFile> files = writeCtSeries(dir.path(), 6);
    QList<QString> ids;
    for (const DicomFile& file : files)
        ids.append(data::dicom::wadouri::buildFileImageId(file.path, 1));

    QMutex readsMutex;
    QStringList reads;
    data::dicom::wadouri::DataSetCacheManager::setReadObserverForTesting([&](const QString& url) {
        QMutexLocker locker(&readsMutex);
        reads.append(url);
    });
    velmora::test::HeldPoolThread held(common::utils::workPool(), kShortestStateDeadlineMs);
    ASSERT_TRUE(held.idle());

    const QList<QFuture<IImage>> prefetch = loadAndCacheIImages(ids.mid(0, 5), ImageRequestIntent::Background);
    const QFuture<IImage> shown = loadAndCacheIImage(ids.at(5), ImageRequestIntent::Display);
    held.release();
    bool done = waitForFuture(shown);
    for (const QFuture<IImage>& future : prefetch)
        done = waitForFuture(future) && done;
    data::dicom::wadouri::DataSetCacheManager::setReadObserverForTesting({});
    ASSERT_TRUE(done);

    QMutexLocker locker(&readsMutex);
    ASSERT_EQ(reads.size(), 6);
    EXPECT_EQ(reads.first(), data::dicom::wadouri::parseImageId(ids.at(5)).url) << reads.join(u'\n').toStdString();
}

// The decode follows a file's read on the pool: while the GUI thread handles no event (as when it
// draws a scrolled stack), read frames are still decoded into the image cache, a failed read still
// becomes its decode's failure, and the decoded frames are not kept in the frame cache afterwards.
TEST(ImageLoaderFollowsRead, FilesAreDecodedWhileTheGuiThreadHandlesNoEvent)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::vector<DicomFile> files = writeCtSeries(dir.path(), 4, QStringLiteral("follow"));
    QList<QString> ids;
    for (const DicomFile& file : files)
        ids.append(data::dicom::wadouri::buildFileImageId(file.path, 1));
    const QString missingPath = dir.filePath(QStringLiteral("gone.dcm"));
    const QList<QFuture<IImage>> futures =
        loadAndCacheIImages(ids + QList<QString>{data::dicom::wadouri::buildFileImageId(missingPath, 1)},
                            ImageRequestIntent::Display);

    const bool decoded = waitUntilWithoutEvents([&] {
        for (const QString& id : std::as_const(ids))
            if (!render::cache::IImageCache::instance().containsImage(id))
                return false;
        return true;
    });
    for (const QFuture<IImage>& future : futures)
        ASSERT_TRUE(waitForFuture(future));
    ASSERT_TRUE(decoded) << "the read frames waited for the GUI thread before their decode";

    for (qsizetype i = 0; i < ids.size(); ++i) {
        const IImage image = data::dicom::futures::takeResult(futures.at(i));
        EXPECT_EQ(image.imageId, ids.at(i));
        ASSERT_TRUE(image.imageData);
        int dims[3];
        image.imageData->GetDimensions(dims);
        EXPECT_EQ(dims[0], files.at(std::size_t(i)).columns);
        EXPECT_EQ(dims[1], files.at(std::size_t(i)).rows);
    }
    try {
        data::dicom::futures::takeResult(futures.last());
        ADD_FAILURE() << "the missing file decoded";
    } catch (const std::exception& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("本地 DICOM 文件不存在: ") + missingPath);
    }
    QCoreApplication::processEvents();
    for (const QString& id : std::as_const(ids))
        EXPECT_FALSE(data::dicom::cache::Cache::instance().getImage(id).has_value()) << id.toStdString();
}
