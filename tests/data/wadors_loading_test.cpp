// DICOMweb frame loading against a small HTTP server on 127.0.0.1: reply parsing,
// errors, the request gate of six with its priority order, time-outs and the disk
// frame cache. The real WADO-RS server is exercised in wadors_orthanc_test.cpp.

#include "data/dicom/cache/disk_cache.h"
#include "data/dicom/cache/frame_cache.h"
#include "data/dicom/loaders/image_loaders.h"
#include "data/network/wadors_client.h"

#include "http_test_server.h"
#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTemporaryDir>

#include <exception>
#include <vector>

using data::dicom::cache::Cache;
using data::dicom::cache::DiskCache;
using data::dicom::cache::ImageFrame;
using data::dicom::loaders::ImageRequestIntent;
using data::dicom::loaders::loadAndCacheImage;
using data::dicom::loaders::loadImage;
using data::dicom::loaders::promoteImageRequestPriority;
using data::network::core::WadorsClient;
using velmora::test::HttpReply;
using velmora::test::HttpRequest;
using velmora::test::HttpTestServer;
using velmora::test::waitForFuture;
using velmora::test::waitUntil;

using velmora::test::failureText;

namespace {

const QByteArray kExplicitLittle = "1.2.840.10008.1.2.1";

// The frame a held request is answered with: its own name as pixel bytes.
HttpReply frameReplyFor(const HttpRequest& request)
{
    const QByteArray name = request.target.mid(request.target.lastIndexOf('/') + 1);
    return HttpReply::ok("--b\r\nContent-Type: application/octet-stream; transfer-syntax=" + kExplicitLittle
                             + "\r\n\r\n" + name + "\r\n--b--\r\n",
                         "multipart/related; type=\"application/octet-stream\"; boundary=b");
}

class WadorsLoadingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        savedHome = qgetenv("HOME");
        qputenv("HOME", home.path().toUtf8()); // the disk frame cache goes under it
        Cache::instance().purgeCache();
    }

    void TearDown() override
    {
        // Leave the process-wide gate empty for the next test.
        server.answerAllHeld([](const HttpRequest&) { return HttpReply::status404(); });
        for (const QFuture<ImageFrame>& future : started)
            EXPECT_TRUE(waitForFuture(future, 20000));
        settle();
        WadorsClient::instance().setTransferTimeout(WadorsClient::kDefaultTransferTimeoutMs);
        Cache::instance().purgeCache();
        qputenv("HOME", savedHome);
    }

    // Lets watcher completions and deferred deletions run.
    static void settle()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    QString frameId(const QString& name, int listener = 0, const QString& query = QString()) const
    {
        return QStringLiteral("wadors:%1/dicom-web/studies/1.2/series/1.3/instances/1.4/frames/%2%3")
            .arg(server.baseUrl(listener), name, query);
    }

    QFuture<ImageFrame> track(QFuture<ImageFrame> future)
    {
        started.append(future);
        return future;
    }

    // Holds every request until the test answers it.
    HttpTestServer server{[](const HttpRequest&) { return std::optional<HttpReply>(); }};
    QList<QFuture<ImageFrame>> started;
    QTemporaryDir home;
    QByteArray savedHome;
};

// Waits until the server has seen `count` requests; then the newest one's target.
QByteArray waitForRequest(const HttpTestServer& server, int count)
{
    if (!waitUntil([&] { return server.requests().size() >= count; }, 10000))
        return QByteArray("<none>");
    return server.requests().at(count - 1).target;
}

struct ReplyCase {
    const char* name;
    QByteArray contentType;
    QByteArray body;
    QByteArray pixels;
    QString syntax;
};

} // namespace

TEST_F(WadorsLoadingTest, RepliesBecomeFramesFromTheFirstMultipartPart)
{
    // Zero bytes, and a line that looks like a boundary but is not this part's.
    const QByteArray binary = QByteArray::fromHex("0001") + "\r\n--c\r\n" + QByteArray::fromHex("ff");
    const std::vector<ReplyCase> cases = {
        {"part-syntax-wins", "multipart/related; type=application/octet-stream; transfer-syntax=1.2.840.10008.1.2.4.50",
         "--b\r\nContent-Type: application/octet-stream; transfer-syntax=1.2.840.10008.1.2.1\r\n\r\nABC\r\n--b--",
         "ABC", "1.2.840.10008.1.2.1"},
        {"no-closing-boundary", "multipart/related",
         "--b\r\nContent-Type: application/octet-stream; transfer-syntax=1.2.840.10008.1.2.1\r\n\r\nABC\r\n", "ABC",
         "1.2.840.10008.1.2.1"},
        {"only-first-part", "multipart/related; transfer-syntax=\"1.2.840.10008.1.2.5\"",
         "--xyz\r\nContent-Type: application/octet-stream\r\n\r\nAB\r\nC\r\n--xyz\r\n"
         "Content-Type: application/octet-stream\r\n\r\nSECOND\r\n--xyz--\r\n",
         "AB\r\nC", "1.2.840.10008.1.2.5"},
        {"binary-with-dashes", "multipart/related",
         "--b\r\nContent-Type: application/octet-stream\r\n\r\n" + binary + "\r\n--b--", binary, ""},
        {"not-multipart", "application/octet-stream; transfer-syntax=1.2.840.10008.1.2.1", "RAWBYTES", "RAWBYTES",
         "1.2.840.10008.1.2.1"},
        {"empty-body", "", "", "", ""},
        {"no-header-block", "multipart/related", "--b\r\nContent-Type: x", "--b\r\nContent-Type: x", ""},
        {"first-line-only", "multipart/related", "--b", "--b", ""},
        {"case-and-spaces", "multipart/related; Transfer-Syntax = \"1.2.840.10008.1.2.4.80\"", "DATA", "DATA",
         "1.2.840.10008.1.2.4.80"},
    };

    HttpTestServer answering([&cases](const HttpRequest& request) -> std::optional<HttpReply> {
        for (const ReplyCase& c : cases) {
            if (request.target.endsWith(QByteArray("/") + c.name))
                return HttpReply::ok(c.body, c.contentType);
        }
        return HttpReply::status404();
    });
    ASSERT_TRUE(answering.listen());

    QList<QFuture<ImageFrame>> futures;
    for (const ReplyCase& c : cases) {
        const QString id = QStringLiteral("wadors:%1/frames/%2").arg(answering.baseUrl(), QString::fromLatin1(c.name));
        futures.append(track(loadImage(id, ImageRequestIntent::Display)));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const ReplyCase& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(waitForFuture(futures[qsizetype(i)], 10000));
        ASSERT_EQ(futures[qsizetype(i)].resultCount(), 1) << failureText(futures[qsizetype(i)]).toStdString();
        const ImageFrame frame = futures[qsizetype(i)].result();
        EXPECT_EQ(frame.pixelData, c.pixels);
        EXPECT_EQ(frame.transferSyntaxUid, c.syntax);
        EXPECT_TRUE(frame.imageId.endsWith(QLatin1String(c.name)));
    }
    // Every request asks for the frame as a multipart reply in any transfer syntax.
    ASSERT_EQ(answering.requests().size(), qsizetype(cases.size()));
    for (const HttpRequest& request : answering.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.headers.value("accept"),
                  "multipart/related; type=application/octet-stream; transfer-syntax=*");
    }
}

TEST_F(WadorsLoadingTest, ErrorsFailTheLoadWithoutTheUrlsSecrets)
{
    HttpTestServer missing([](const HttpRequest&) { return HttpReply::status404(); });
    ASSERT_TRUE(missing.listen());
    // A port with nobody listening: taken, then given back.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }

    struct Case {
        const char* name;
        QString id;
        QString expectedReason;
    };
    const QString secretQuery = QStringLiteral("?access_token=s3cret-token&x=1#frag");
    const std::vector<Case> cases = {
        {"not-found",
         QStringLiteral("wadors:http://reader:pa55word@127.0.0.1:%1/dicom-web/frames/7%2").arg(missing.port()).arg(secretQuery),
         QStringLiteral("Not Found")},
        {"refused", QStringLiteral("wadors:http://127.0.0.1:%1/dicom-web/frames/1%2").arg(closedPort).arg(secretQuery),
         QStringLiteral("refused")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QFuture<ImageFrame> future = track(loadAndCacheImage(c.id, ImageRequestIntent::Display));
        ASSERT_TRUE(waitForFuture(future, 10000));
        settle();
        const QString text = failureText(future);
        EXPECT_TRUE(text.startsWith(QStringLiteral("请求影像失败: "))) << text.toStdString();
        EXPECT_TRUE(text.contains(c.expectedReason, Qt::CaseInsensitive)) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("s3cret"))) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("pa55word"))) << text.toStdString();
        // A failed load leaves nothing behind: no frame, no record, no file.
        EXPECT_FALSE(Cache::instance().getImage(c.id).has_value());
        EXPECT_EQ(Cache::instance().getImageLoadObject(c.id), nullptr);
        EXPECT_FALSE(DiskCache::instance().getImage(c.id).has_value());
    }
    ASSERT_EQ(missing.requests().size(), 1);
    EXPECT_TRUE(missing.requests().at(0).target.contains("access_token=s3cret-token")); // sent, never shown
}

TEST_F(WadorsLoadingTest, AtMostSixRequestsRunAndWaitingOnesStartByPriorityThenArrival)
{
    // One port per request, so only the gate can hold requests back.
    ASSERT_TRUE(server.listen(10));
    for (int i = 0; i < 6; ++i)
        track(loadImage(frameId(QStringLiteral("run%1").arg(i), i), ImageRequestIntent::Display));
    ASSERT_TRUE(waitUntil([&] { return server.openCount() == 6; }, 10000));

    track(loadImage(frameId(QStringLiteral("prefetch-early"), 6), ImageRequestIntent::Prefetch));
    track(loadImage(frameId(QStringLiteral("display-late"), 7), ImageRequestIntent::Display));
    track(loadImage(frameId(QStringLiteral("prefetch-late"), 8), ImageRequestIntent::Prefetch));
    track(loadImage(frameId(QStringLiteral("background"), 9), static_cast<ImageRequestIntent>(7)));

    // Nothing beyond six reaches the server while all six are open.
    velmora::test::runEventsFor(300);
    EXPECT_EQ(server.requests().size(), 6);

    const QList<QByteArray> expectedOrder = {"display-late", "prefetch-early", "prefetch-late", "background"};
    for (qsizetype i = 0; i < expectedOrder.size(); ++i) {
        server.answer(int(i), frameReplyFor(server.requests().at(i)));
        EXPECT_TRUE(waitForRequest(server, int(7 + i)).endsWith(expectedOrder[i])) << i;
    }
    server.answerAllHeld(frameReplyFor);
    for (const QFuture<ImageFrame>& future : started) {
        ASSERT_TRUE(waitForFuture(future, 10000));
        ASSERT_EQ(future.resultCount(), 1) << failureText(future).toStdString();
        EXPECT_TRUE(future.result().imageId.endsWith(QString::fromLatin1(future.result().pixelData)));
    }
    EXPECT_EQ(server.maxOpenCount(), 6);
}

TEST_F(WadorsLoadingTest, PromotionRaisesAWaitingRequestButNeverLowersIt)
{
    ASSERT_TRUE(server.listen(1));
    for (int i = 0; i < 6; ++i)
        track(loadImage(frameId(QStringLiteral("run%1").arg(i)), ImageRequestIntent::Display));
    ASSERT_TRUE(waitUntil([&] { return server.openCount() == 6; }, 10000));

    const QString prefetch = frameId(QStringLiteral("prefetch"));
    const QString promoted = frameId(QStringLiteral("promoted"));
    const QString thumbnail = frameId(QStringLiteral("thumbnail"));
    const QString askedAgain = frameId(QStringLiteral("asked-again"));
    const QString cached = frameId(QStringLiteral("cached"));
    track(loadImage(prefetch, ImageRequestIntent::Prefetch));
    track(loadImage(promoted, ImageRequestIntent::Background));
    track(loadImage(thumbnail, ImageRequestIntent::Thumbnail));
    track(loadImage(askedAgain, ImageRequestIntent::Background));
    track(loadAndCacheImage(cached, ImageRequestIntent::Background));

    promoteImageRequestPriority(promoted, ImageRequestIntent::Display);
    promoteImageRequestPriority(thumbnail, ImageRequestIntent::Background); // must not lower it
    track(loadImage(askedAgain, ImageRequestIntent::Display));              // a second admission raises it
    track(loadAndCacheImage(cached, ImageRequestIntent::Display));          // shares the recorded load, raises it
    promoteImageRequestPriority(frameId(QStringLiteral("run0")), ImageRequestIntent::Display); // running: no effect

    const QList<QByteArray> expectedOrder = {"promoted", "asked-again", "cached", "thumbnail", "prefetch"};
    for (qsizetype i = 0; i < expectedOrder.size(); ++i) {
        server.answer(server.heldIndexes().first(), frameReplyFor(server.requests().at(server.heldIndexes().first())));
        EXPECT_TRUE(waitForRequest(server, int(7 + i)).endsWith(expectedOrder[i])) << i;
    }
    server.answerAllHeld(frameReplyFor);
    for (const QFuture<ImageFrame>& future : started) {
        ASSERT_TRUE(waitForFuture(future, 10000));
        EXPECT_EQ(future.resultCount(), 1) << failureText(future).toStdString();
    }
    EXPECT_EQ(server.requests().size(), 6 + 5); // each id was fetched once
}

TEST_F(WadorsLoadingTest, EveryRequesterOfAWaitingIdGetsItsFrameOrFailure)
{
    ASSERT_TRUE(server.listen(1));
    for (int i = 0; i < 6; ++i)
        track(loadImage(frameId(QStringLiteral("run%1").arg(i)), ImageRequestIntent::Display));
    ASSERT_TRUE(waitUntil([&] { return server.openCount() == 6; }, 10000));

    const QString good = frameId(QStringLiteral("good"));
    const QString bad = frameId(QStringLiteral("bad"));
    const QList<QFuture<ImageFrame>> goodFutures = {track(loadImage(good, ImageRequestIntent::Prefetch)),
                                                    track(loadImage(good, ImageRequestIntent::Thumbnail))};
    const QList<QFuture<ImageFrame>> badFutures = {track(loadImage(bad, ImageRequestIntent::Prefetch)),
                                                   track(loadImage(bad, ImageRequestIntent::Prefetch))};

    server.answerAllHeld(frameReplyFor);
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 8; }, 10000));
    server.answer(server.indexOf("/good"), frameReplyFor(server.requests().at(server.indexOf("/good"))));
    server.answer(server.indexOf("/bad"), HttpReply::status404());

    for (const QFuture<ImageFrame>& future : goodFutures) {
        ASSERT_TRUE(waitForFuture(future, 10000));
        ASSERT_EQ(future.resultCount(), 1) << failureText(future).toStdString();
        EXPECT_EQ(future.result().pixelData, "good");
    }
    for (const QFuture<ImageFrame>& future : badFutures) {
        ASSERT_TRUE(waitForFuture(future, 10000));
        EXPECT_TRUE(failureText(future).startsWith(QStringLiteral("请求影像失败: "))) << failureText(future).toStdString();
    }
    EXPECT_EQ(server.requests().size(), 8);
}

TEST_F(WadorsLoadingTest, ARequestThatNeverAnswersFreesItsSlotAfterTheTransferTimeout)
{
    WadorsClient::instance().setTransferTimeout(300);
    HttpTestServer hanging([](const HttpRequest& request) -> std::optional<HttpReply> {
        if (request.target.contains("/late"))
            return frameReplyFor(request);
        return std::nullopt; // never answered
    });
    ASSERT_TRUE(hanging.listen(1));
    const QString base = hanging.baseUrl() + QStringLiteral("/dicom-web/frames/");

    QList<QFuture<ImageFrame>> hung;
    for (int i = 0; i < 6; ++i)
        hung.append(track(loadImage(QStringLiteral("wadors:%1hang%2?token=s3cret").arg(base).arg(i),
                                    ImageRequestIntent::Display)));
    const QFuture<ImageFrame> late = track(loadImage(QStringLiteral("wadors:%1late").arg(base), ImageRequestIntent::Display));

    for (const QFuture<ImageFrame>& future : hung) {
        ASSERT_TRUE(waitForFuture(future, 15000));
        const QString text = failureText(future);
        EXPECT_TRUE(text.startsWith(QStringLiteral("请求影像失败: "))) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("s3cret"))) << text.toStdString();
    }
    // The seventh request only got a slot because the hung ones gave theirs back.
    ASSERT_TRUE(waitForFuture(late, 15000));
    ASSERT_EQ(late.resultCount(), 1) << failureText(late).toStdString();
    EXPECT_EQ(late.result().pixelData, "late");
    EXPECT_EQ(hanging.requests().size(), 7);
}

TEST_F(WadorsLoadingTest, FramesArePersistedAndLaterServedFromDiskWithoutARequest)
{
    HttpTestServer answering([](const HttpRequest& request) -> std::optional<HttpReply> {
        if (request.target.contains("/missing"))
            return HttpReply::status404();
        return frameReplyFor(request);
    });
    ASSERT_TRUE(answering.listen());
    const QString stored = QStringLiteral("wadors:%1/frames/stored").arg(answering.baseUrl());
    const QString uncached = QStringLiteral("wadors:%1/frames/uncached").arg(answering.baseUrl());
    const QString missing = QStringLiteral("wadors:%1/frames/missing").arg(answering.baseUrl());

    const QFuture<ImageFrame> first = track(loadAndCacheImage(stored, ImageRequestIntent::Display));
    const QFuture<ImageFrame> failed = track(loadAndCacheImage(missing, ImageRequestIntent::Display));
    const QFuture<ImageFrame> plain = track(loadImage(uncached, ImageRequestIntent::Display));
    for (const QFuture<ImageFrame>& future : {first, failed, plain})
        ASSERT_TRUE(waitForFuture(future, 10000));
    settle();
    ASSERT_EQ(first.resultCount(), 1) << failureText(first).toStdString();

    const std::optional<ImageFrame> onDisk = DiskCache::instance().getImage(stored);
    ASSERT_TRUE(onDisk.has_value());
    EXPECT_EQ(onDisk->pixelData, "stored");
    EXPECT_EQ(onDisk->transferSyntaxUid, QString::fromLatin1(kExplicitLittle));
    EXPECT_FALSE(DiskCache::instance().getImage(missing).has_value());
    EXPECT_FALSE(DiskCache::instance().getImage(uncached).has_value()); // loadImage fills no cache
    EXPECT_FALSE(Cache::instance().getImage(uncached).has_value());

    // Out of memory but on disk: answered at once, without a request, and cached again.
    Cache::instance().purgeCache();
    const qsizetype requestsBefore = answering.requests().size();
    const QFuture<ImageFrame> again = loadAndCacheImage(stored, ImageRequestIntent::Display);
    ASSERT_TRUE(again.isFinished());
    ASSERT_EQ(again.resultCount(), 1);
    EXPECT_EQ(again.result().pixelData, "stored");
    EXPECT_EQ(answering.requests().size(), requestsBefore);
    ASSERT_TRUE(Cache::instance().getImage(stored).has_value());
    EXPECT_EQ(Cache::instance().getImage(stored)->pixelData, "stored");
}
