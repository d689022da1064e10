// The image loading entry points and the loader registry: cache answers, shared
// loads, "local:" and "wadouri:" ids, unsupported schemes and registration rules.

#include "data/dicom/cache/frame_cache.h"
#include "data/dicom/image_id.h"
#include "data/dicom/loaders/image_loaders.h"
#include "data/dicom/wadouri/file_image_loader.h"

#include "support/child_test.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPromise>
#include <QMutex>
#include <QMutexLocker>
#include <QTemporaryDir>
#include <QThread>

#include <exception>
#include <memory>
#include <stdexcept>

using data::dicom::cache::Cache;
using data::dicom::cache::ImageFrame;
using data::dicom::cache::ImageLoadObject;
using data::dicom::loaders::ImageLoader;
using data::dicom::loaders::ImageRequestIntent;
using data::dicom::loaders::loadAndCacheImage;
using data::dicom::loaders::loadImage;
using data::dicom::loaders::registerImageLoader;
using data::dicom::loaders::registerUnknownImageLoader;
using velmora::test::waitForFuture;
using velmora::test::waitUntil;
using velmora::test::waitUntilWithoutEvents;

using velmora::test::failureText;

namespace {

// Hands back the exception stored in the future, or null if it finished without one.
// waitForFinished rethrows what was stored; it also blocks without turning this thread's event
// loop, so wait for a forwarded future with waitForFuture before calling this.
std::exception_ptr failureOf(QFuture<ImageFrame> future)
{
    try {
        future.waitForFinished();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Frame-cache and forwarding watchers complete on later event-loop turns.
void settle()
{
    // A turn can post work for the next one, so several are taken. Deferred deletions are sent
    // explicitly because processEvents alone can leave them pending. There is no end condition
    // here, so tests first wait for the future and then settle what follows from it.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A loader under the test scheme "memtest" whose loads the test finishes by hand.
struct ManualLoads {
    // QPromise can be moved but not copied; the shared pointer keeps Load copyable for QList and
    // lets the loader and the test hold the same promise.
    struct Load {
        QString imageId;
        ImageRequestIntent intent;
        std::shared_ptr<QPromise<ImageFrame>> promise;
    };
    QList<Load> loads;

    // The returned function holds a pointer to this object, so it must be replaced in the registry
    // before the object dies; TearDown does that.
    ImageLoader loader()
    {
        return [this](const QString& imageId, ImageRequestIntent intent) {
            auto promise = std::make_shared<QPromise<ImageFrame>>();
            // Started but not finished, so the future handed out stays pending until the test
            // calls succeed or fail.
            promise->start();
            loads.append(Load{imageId, intent, promise});
            return std::make_shared<ImageLoadObject>(ImageLoadObject{promise->future()});
        };
    }
    void succeed(int index, const QByteArray& bytes)
    {
        // The result goes in before finish, since a finished future takes no more results. The
        // index must belong to a load that has already been requested.
        loads[index].promise->addResult(ImageFrame{loads[index].imageId, bytes, QStringLiteral("1.2.840.10008.1.2.1")});
        loads[index].promise->finish();
    }
    void fail(int index, const char* message)
    {
        // Storing the exception does not finish the future; without the second call, anyone
        // waiting for isFinished would wait on.
        loads[index].promise->setException(std::make_exception_ptr(std::runtime_error(message)));
        loads[index].promise->finish();
    }
};

// Each test starts with an empty cache, the default loaders in place and its own memtest loader,
// so the number of entries in manual.loads equals the memtest loads that test caused.
class ImageLoadersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Cache::instance().purgeCache();
        (void)loadImage(QString(), ImageRequestIntent::Display); // installs the default loaders
        registerImageLoader(QStringLiteral("memtest"), manual.loader());
    }
    void TearDown() override
    {
        // Loads left open would finish into a destroyed ManualLoads.
        for (ManualLoads::Load& load : manual.loads) {
            // A load that succeed or fail has finished is left alone; the rest get an exception so
            // that their watchers can complete now.
            if (!load.promise->future().isFinished()) {
                load.promise->setException(std::make_exception_ptr(std::runtime_error("test over")));
                load.promise->finish();
            }
        }
        // Lets those watchers run while manual still exists and before the purge, so that a late
        // one does not reach the cache of the next test.
        settle();
        // Drops the function that points at manual. An empty ImageLoader would not do, because
        // registration ignores it and the old one would stay.
        registerImageLoader(QStringLiteral("memtest"), [](const QString&, ImageRequestIntent) {
            return std::shared_ptr<ImageLoadObject>();
        });
        Cache::instance().purgeCache();
    }
    ManualLoads manual;
};

} // namespace

TEST_F(ImageLoadersTest, EmptyIdFailsAtOnceWithoutALoader)
{
    const QFuture<ImageFrame> cached = loadAndCacheImage(QString(), ImageRequestIntent::Display);
    const QFuture<ImageFrame> plain = loadImage(QString(), ImageRequestIntent::Display);
    ASSERT_TRUE(cached.isFinished());
    ASSERT_TRUE(plain.isFinished());
    EXPECT_EQ(failureText(cached), QStringLiteral("loadAndCacheImage: imageId 不能为空"));
    EXPECT_EQ(failureText(plain), QStringLiteral("loadImage: imageId 不能为空"));
}

TEST_F(ImageLoadersTest, ConcurrentRequestsShareOneLoadThenTheFrameComesFromTheCache)
{
    const QString id = QStringLiteral("memtest:one");
    const QFuture<ImageFrame> first = loadAndCacheImage(id, ImageRequestIntent::Prefetch);
    const QFuture<ImageFrame> second = loadAndCacheImage(id, ImageRequestIntent::Display);
    const QFuture<ImageFrame> plain = loadImage(id, ImageRequestIntent::Display); // shares the recorded load
    ASSERT_EQ(manual.loads.size(), 1);
    // The one load keeps the intent of the request that started it; the later Display requests
    // join it without changing that.
    EXPECT_EQ(manual.loads[0].intent, ImageRequestIntent::Prefetch);
    EXPECT_FALSE(first.isFinished());

    manual.succeed(0, "pixels");
    for (const QFuture<ImageFrame>& future : {first, second, plain}) {
        ASSERT_TRUE(waitForFuture(future));
        ASSERT_EQ(future.resultCount(), 1);
        EXPECT_EQ(future.result().pixelData, "pixels");
    }
    // The futures can finish before the frame is stored; the turns taken here let the cache keep
    // it, so that the third request needs no load.
    settle();

    const QFuture<ImageFrame> third = loadAndCacheImage(id, ImageRequestIntent::Display);
    ASSERT_TRUE(third.isFinished()); // straight from the frame cache
    EXPECT_EQ(third.result().pixelData, "pixels");
    EXPECT_EQ(manual.loads.size(), 1);
}

TEST_F(ImageLoadersTest, AFailedLoadReachesEveryRequesterAsOneExceptionAndIsNotKept)
{
    const QString id = QStringLiteral("memtest:broken");
    const QFuture<ImageFrame> first = loadAndCacheImage(id, ImageRequestIntent::Display);
    const QFuture<ImageFrame> second = loadAndCacheImage(id, ImageRequestIntent::Display);
    manual.fail(0, "decoder said no");
    ASSERT_TRUE(waitForFuture(first));
    ASSERT_TRUE(waitForFuture(second));

    const std::exception_ptr a = failureOf(first);
    const std::exception_ptr b = failureOf(second);
    ASSERT_TRUE(a && b);
    try {
        std::rethrow_exception(a);
    } catch (const std::runtime_error& ea) {
        EXPECT_STREQ(ea.what(), "decoder said no"); // the loader's own exception, unwrapped
        try {
            std::rethrow_exception(b);
        } catch (const std::runtime_error& eb) {
            // Equal addresses show that both requesters got one exception object, not two with the
            // same text. The comparison sits inside the outer handler because ea is valid only
            // there, and it relies on rethrow_exception not making a copy.
            EXPECT_EQ(&ea, &eb);
        }
    }
    settle();
    EXPECT_FALSE(Cache::instance().getImage(id).has_value());
    EXPECT_EQ(Cache::instance().getImageLoadObject(id), nullptr);

    // The next request starts a new load.
    const QFuture<ImageFrame> retry = loadAndCacheImage(id, ImageRequestIntent::Display);
    // A failed load that stayed recorded would answer the retry with the old error, and this count
    // would still be 1.
    ASSERT_EQ(manual.loads.size(), 2);
    manual.succeed(1, "second time");
    ASSERT_TRUE(waitForFuture(retry));
    EXPECT_EQ(retry.result().pixelData, "second time");
}

TEST_F(ImageLoadersTest, ForwardedFuturesFinishOnALaterTurnAndCancelledLoadsFail)
{
    // This loader and memdrop capture no test state, so they can stay registered after the test;
    // the one for memtest cannot.
    registerImageLoader(QStringLiteral("memdone"), [](const QString& imageId, ImageRequestIntent) {
        QPromise<ImageFrame> promise;
        promise.start();
        promise.addResult(ImageFrame{imageId, "ready", QString()});
        promise.finish();
        return std::make_shared<ImageLoadObject>(ImageLoadObject{promise.future()});
    });
    registerImageLoader(QStringLiteral("memdrop"), [](const QString&, ImageRequestIntent) {
        QPromise<ImageFrame> promise; // dropped unfinished: the future ends cancelled, without a result
        promise.start();
        return std::make_shared<ImageLoadObject>(ImageLoadObject{promise.future()});
    });

    const QFuture<ImageFrame> ready = loadImage(QStringLiteral("memdone:a"), ImageRequestIntent::Display);
    // The loader's future is already finished, yet the caller's is a separate one that completes
    // through the event loop.
    EXPECT_FALSE(ready.isFinished());
    ASSERT_TRUE(waitForFuture(ready));
    EXPECT_EQ(ready.result().pixelData, "ready");

    const QFuture<ImageFrame> dropped = loadAndCacheImage(QStringLiteral("memdrop:a"), ImageRequestIntent::Display);
    ASSERT_TRUE(waitForFuture(dropped));
    EXPECT_EQ(dropped.resultCount(), 0);
    // No result and no exception came from the loader, yet the requester must see a failure with
    // text rather than a silently empty future.
    EXPECT_FALSE(failureText(dropped).isEmpty());
    settle();
    EXPECT_EQ(Cache::instance().getImageLoadObject(QStringLiteral("memdrop:a")), nullptr);
}

TEST_F(ImageLoadersTest, LoadImageNeitherReadsNorFillsTheFrameCache)
{
    const QString id = QStringLiteral("memtest:plain");
    // The stored frame and the loaded one differ in their bytes, so each later check shows where
    // its answer came from.
    Cache::instance().putImageSync(id, ImageFrame{id, "old", QString()});
    const QFuture<ImageFrame> plain = loadImage(id, ImageRequestIntent::Display);
    ASSERT_EQ(manual.loads.size(), 1); // the stored frame was not used
    manual.succeed(0, "new");
    ASSERT_TRUE(waitForFuture(plain));
    settle();
    EXPECT_EQ(plain.result().pixelData, "new");
    EXPECT_EQ(Cache::instance().getImage(id)->pixelData, "old");

    // With nothing stored under this id, a frame found at the end could only have been put there
    // by loadImage.
    const QString other = QStringLiteral("memtest:not-kept");
    const QFuture<ImageFrame> second = loadImage(other, ImageRequestIntent::Display);
    manual.succeed(1, "bytes");
    ASSERT_TRUE(waitForFuture(second));
    settle();
    EXPECT_FALSE(Cache::instance().getImage(other).has_value());
}

TEST_F(ImageLoadersTest, UnsupportedSchemesFailAndLeaveNothingInTheCache)
{
    // An unknown scheme, no colon, a known scheme in the wrong case and an empty scheme end in the
    // same failure, so schemes are matched by case.
    for (const QString& id : {QStringLiteral("foo:bar"), QStringLiteral("no-colon-at-all"),
                              QStringLiteral("WADOURI:file:///tmp/a.dcm?frame=1"), QStringLiteral(":empty-scheme")}) {
        SCOPED_TRACE(id.toStdString());
        const QFuture<ImageFrame> future = loadAndCacheImage(id, ImageRequestIntent::Display);
        ASSERT_TRUE(waitForFuture(future));
        EXPECT_EQ(failureText(future), QStringLiteral("不支持的 imageId 前缀"));
        settle();
        EXPECT_FALSE(Cache::instance().getImage(id).has_value());
        EXPECT_EQ(Cache::instance().getImageLoadObject(id), nullptr);
    }
}

TEST_F(ImageLoadersTest, LocalAndFileIdsLoadThroughTheirDefaultLoaders)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString rawPath = dir.filePath(QStringLiteral("raw frame.bin"));
    // 6 bytes from hex plus 1000 letters, 1006 in total. The zero byte and the values above 7f can
    // expose a loader that treats the file as text.
    const QByteArray raw = QByteArray::fromHex("00ff10207f80") + QByteArray(1000, 'x');
    {
        // The scope closes the file, which flushes the bytes before the loader opens it.
        QFile file(rawPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(raw);
    }
    const QString localId = QStringLiteral("local:") + rawPath;
    const QFuture<ImageFrame> local = loadAndCacheImage(localId, ImageRequestIntent::Display);
    EXPECT_FALSE(local.isFinished()); // read on a later event-loop turn
    ASSERT_TRUE(waitForFuture(local));
    ASSERT_EQ(local.resultCount(), 1) << failureText(local).toStdString();
    EXPECT_EQ(local.result().imageId, localId);
    EXPECT_EQ(local.result().pixelData, raw);
    EXPECT_TRUE(local.result().transferSyntaxUid.isEmpty());

    const QString missingPath = dir.filePath(QStringLiteral("gone.bin"));
    const QFuture<ImageFrame> missing = loadAndCacheImage(QStringLiteral("local:") + missingPath, ImageRequestIntent::Display);
    ASSERT_TRUE(waitForFuture(missing));
    EXPECT_EQ(failureText(missing), QStringLiteral("读取本地文件失败: ") + missingPath);

    const velmora::test::DicomFile file =
        velmora::test::writeDicomImage(dir.path(), QStringLiteral("mf.dcm"), velmora::test::multiFrameOptions(3));
    // Frames in ids count from 1 and frameBytes from 0, so frame 2 of the three must match
    // frameBytes(1) below.
    const QString fileId = data::dicom::wadouri::buildFileImageId(file.path, 2);
    const QFuture<ImageFrame> frame = loadAndCacheImage(fileId, ImageRequestIntent::Display);
    ASSERT_TRUE(waitForFuture(frame));
    ASSERT_EQ(frame.resultCount(), 1) << failureText(frame).toStdString();
    EXPECT_EQ(frame.result().pixelData, file.frameBytes(1));
    EXPECT_EQ(frame.result().transferSyntaxUid, QStringLiteral("1.2.840.10008.1.2.1"));
    settle();
    EXPECT_TRUE(Cache::instance().getImage(fileId).has_value());
}

// What the frame listeners of one test were handed, from whichever thread ran them.
struct HandedFrames {
    struct Handed {
        QString imageId;
        QThread* thread = nullptr;
        QByteArray pixels;
        QString failure;
    };
    // Guards handed: listeners append from pool threads while the test thread counts and reads.
    QMutex mutex;
    QList<Handed> handed;

    data::dicom::cache::FrameReadListeners::Listener listener(const QString& imageId)
    {
        // Captures this, so the object must outlive each load it listens to. The id is copied in,
        // because the future of a failed load carries no frame to read it from.
        return [this, imageId](const QFuture<ImageFrame>& finished) {
            // The thread is noted and the failure read before the lock is taken, which keeps the
            // lock down to the append. Pixels are read just for a load without failure, since
            // resultAt needs a result.
            Handed one{imageId, QThread::currentThread(), {}, failureText(finished)};
            if (one.failure.isEmpty())
                one.pixels = finished.resultAt(0).pixelData;
            QMutexLocker locker(&mutex);
            handed.append(one);
        };
    }
    qsizetype count()
    {
        QMutexLocker locker(&mutex);
        return handed.size();
    }
    // Returns a copy, so the caller can use it after the lock is released even if an append moves
    // the list's storage.
    Handed at(qsizetype index)
    {
        QMutexLocker locker(&mutex);
        return handed.at(index);
    }
};

// A file's read hands its frame, or its failure, to the listener from the pool thread that read
// it, while this thread handles no event; a listener added while the load is still recorded runs
// at once here; once stored, the frame comes from the cache, also at once.
TEST_F(ImageLoadersTest, AFileReadHandsItsFrameOnFromTheReadingThreadWithoutThisThreadTurning)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const velmora::test::DicomFile file =
        velmora::test::writeDicomImage(dir.path(), QStringLiteral("ct.dcm"), velmora::test::ctOptions());
    const QString fileId = data::dicom::wadouri::buildFileImageId(file.path, 1);
    const QString missingPath = dir.filePath(QStringLiteral("gone.dcm"));
    const QString missingId = data::dicom::wadouri::buildFileImageId(missingPath, 1);
    QThread* const self = QThread::currentThread();

    // Declared before the pool, so it is destroyed after it.
    HandedFrames frames;
    // The pool held, so both reads end after their listeners are added.
    velmora::test::HeldWorkPool pool;
    ASSERT_TRUE(pool.isHeld());
    loadAndCacheImage(fileId, ImageRequestIntent::Display, frames.listener(fileId));
    loadAndCacheImage(missingId, ImageRequestIntent::Display, frames.listener(missingId));
    ASSERT_EQ(frames.count(), 0);
    pool.release();
    // Waits without handling events, so listeners that were called through this thread's event
    // loop would not run and the wait would fail.
    ASSERT_TRUE(waitUntilWithoutEvents([&] { return frames.count() == 2; }))
        << "the read waited for this thread's event loop";
    // The two reads may end in either order, so each entry is recognised by its id.
    for (qsizetype i = 0; i < 2; ++i) {
        const HandedFrames::Handed one = frames.at(i);
        EXPECT_NE(one.thread, self) << one.imageId.toStdString();
        if (one.imageId == fileId) {
            EXPECT_TRUE(one.failure.isEmpty()) << one.failure.toStdString();
            EXPECT_EQ(one.pixels, file.frameBytes(0));
        } else {
            EXPECT_EQ(one.failure, QStringLiteral("本地 DICOM 文件不存在: ") + missingPath);
        }
    }

    // The frame cache stores the frame on a later turn of this thread; until then the load is shared.
    ASSERT_FALSE(Cache::instance().getImage(fileId).has_value());
    // No event has been handled since the read, so this joins the recorded load; a turn of the
    // event loop before it would make it a cache hit instead.
    loadAndCacheImage(fileId, ImageRequestIntent::Display, frames.listener(fileId));
    ASSERT_EQ(frames.count(), 3) << "a listener added after the read runs at once";
    EXPECT_EQ(frames.at(2).thread, self);
    EXPECT_EQ(frames.at(2).pixels, file.frameBytes(0));

    settle();
    ASSERT_TRUE(Cache::instance().getImage(fileId).has_value());
    loadAndCacheImage(fileId, ImageRequestIntent::Display, frames.listener(fileId));
    ASSERT_EQ(frames.count(), 4);
    EXPECT_EQ(frames.at(3).thread, self);
    EXPECT_EQ(frames.at(3).pixels, file.frameBytes(0));
    EXPECT_EQ(frames.count(), 4) << "every listener ran once";
}

// Loads that offer no listeners (here one finished by hand on this thread) hand their frame on
// through this thread's event loop; an empty id's failure is handed on at once.
TEST_F(ImageLoadersTest, LoadsWithoutListenersHandTheirFrameOnThroughThisThreadsEventLoop)
{
    HandedFrames frames;
    loadAndCacheImage(QString(), ImageRequestIntent::Display, frames.listener(QString()));
    ASSERT_EQ(frames.count(), 1);
    EXPECT_EQ(frames.at(0).failure, QStringLiteral("loadAndCacheImage: imageId 不能为空"));

    const QString id = QStringLiteral("memtest:handed");
    loadAndCacheImage(id, ImageRequestIntent::Display, frames.listener(id));
    ASSERT_EQ(manual.loads.size(), 1);
    manual.succeed(0, QByteArray("held"));
    // The promise is finished, but the listener has to wait for an event-loop turn, so the count
    // still covers just the empty id.
    EXPECT_EQ(frames.count(), 1) << "handed on before this thread turned";
    ASSERT_TRUE(waitUntil([&] { return frames.count() == 2; }));
    EXPECT_EQ(frames.at(1).thread, QThread::currentThread());
    EXPECT_EQ(frames.at(1).pixels, QByteArray("held"));
    // Further turns would bring out a second call for the same load.
    settle();
    EXPECT_EQ(frames.count(), 2);
}

// Registration before the first load needs a process that has loaded nothing yet:
// the test runs its child case in a fresh copy of this program.
TEST(ImageLoaderRegistry, DefaultsReplaceEarlierRegistrationsAndLaterOnesStay)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORA_LOADER_REGISTRY_CHILD"), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                velmora::test::childTestArguments(QStringLiteral("ImageLoaderRegistryChild.*")));
    // Gives the child two minutes. Its exit status and code mean something once it has ended, so a
    // timeout stops the test here.
    ASSERT_TRUE(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // The exit code is not enough: a run whose filter matches no test, or whose test is skipped,
    // also exits with 0, but does not report 1 passed test.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

TEST(ImageLoaderRegistryChild, DISABLED_FreshProcess)
{
    // DISABLED_ keeps this out of ordinary runs; the variable also covers a run that includes
    // disabled tests, where an earlier load could already have installed the defaults.
    if (qEnvironmentVariableIsEmpty("VELMORA_LOADER_REGISTRY_CHILD"))
        GTEST_SKIP() << "runs only as the child of ImageLoaderRegistry.DefaultsReplaceEarlierRegistrationsAndLaterOnesStay";

    int fakeCalls = 0;
    // Answers any id with the bytes "fake" and counts the call, so both the result and the count
    // tell which loader ran.
    auto fake = [&fakeCalls](const QString& imageId, ImageRequestIntent) {
        ++fakeCalls;
        QPromise<ImageFrame> promise;
        promise.start();
        promise.addResult(ImageFrame{imageId, "fake", QString()});
        promise.finish();
        return std::make_shared<ImageLoadObject>(ImageLoadObject{promise.future()});
    };
    // Before the first load: both are replaced by the defaults.
    registerImageLoader(QStringLiteral("wadouri"), fake);
    registerUnknownImageLoader(fake);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const velmora::test::DicomFile file =
        velmora::test::writeDicomImage(dir.path(), QStringLiteral("ct.dcm"), velmora::test::ctOptions());
    const QString fileId = data::dicom::wadouri::buildFileImageId(file.path, 1);
    // This first load installs the defaults over both fakes, so the real file bytes and the
    // unsupported-prefix failure come back and fakeCalls stays 0.
    const QFuture<ImageFrame> real = loadImage(fileId, ImageRequestIntent::Display);
    const QFuture<ImageFrame> unsupported = loadImage(QStringLiteral("foo:bar"), ImageRequestIntent::Display);
    ASSERT_TRUE(waitForFuture(real));
    ASSERT_TRUE(waitForFuture(unsupported));
    EXPECT_EQ(real.result().pixelData, file.frameBytes(0));
    EXPECT_EQ(failureText(unsupported), QStringLiteral("不支持的 imageId 前缀"));
    EXPECT_EQ(fakeCalls, 0);

    // Empty schemes and loaders change nothing.
    registerImageLoader(QString(), fake);
    registerImageLoader(QStringLiteral("foo"), ImageLoader());
    registerUnknownImageLoader(ImageLoader());
    const QFuture<ImageFrame> stillUnsupported = loadImage(QStringLiteral("foo:bar"), ImageRequestIntent::Display);
    ASSERT_TRUE(waitForFuture(stillUnsupported));
    EXPECT_EQ(failureText(stillUnsupported), QStringLiteral("不支持的 imageId 前缀"));

    // After the first load, registrations stay.
    registerImageLoader(QStringLiteral("wadouri"), fake);
    registerUnknownImageLoader(fake);
    // The extra query item makes an id that has not been requested before, so an earlier load of
    // the same file cannot answer in place of the fake.
    const QFuture<ImageFrame> replaced = loadImage(data::dicom::wadouri::buildFileImageId(file.path, 1) + "&x=1",
                                                   ImageRequestIntent::Display);
    const QFuture<ImageFrame> fallback = loadImage(QStringLiteral("foo:bar"), ImageRequestIntent::Display);
    ASSERT_TRUE(waitForFuture(replaced));
    ASSERT_TRUE(waitForFuture(fallback));
    EXPECT_EQ(replaced.result().pixelData, "fake");
    EXPECT_EQ(fallback.result().pixelData, "fake");
    // One call through the wadouri scheme and one through the fallback for foo:bar.
    EXPECT_EQ(fakeCalls, 2);
}

TEST(ImageLoaderIds, OnlyFramesOfFilesOnThisMachineCanBeReadAgain)
{
    // The test creates none of these files, so the answer has to come from the form of the id. The
    // scheme alone does not decide: wadouri counts with a file URL and not with http, and a
    // local-looking path does not help dicomweb.
    const struct {
        QString imageId;
        bool reReadable;
    } cases[] = {
        {data::dicom::wadouri::buildFileImageId(QStringLiteral("/tmp/a b/ct.dcm"), 2), true},
        {QStringLiteral("local:/tmp/ct.dcm"), true},
        {QStringLiteral("wadors:http://127.0.0.1:8042/dicom-web/studies/1/series/2/instances/3/frames/1"), false},
        {QStringLiteral("wadouri:http://127.0.0.1:8042/wado?objectUID=3"), false},
        {QStringLiteral("dicomweb:/tmp/ct.dcm"), false},
        {QString(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(data::dicom::loaders::isReReadableImageId(c.imageId), c.reReadable) << c.imageId.toStdString();
}
