// DICOMweb frames from a real WADO-RS server: Orthanc with its DICOMweb plugin,
// started here on 127.0.0.1 with a throw-away storage folder. Generated files are
// stored through its REST API and their frames loaded by "wadors:" ids.

#include "data/dicom/cache/disk_cache.h"
#include "data/dicom/cache/frame_cache.h"
#include "data/dicom/loaders/image_loaders.h"

#include "support/dicom_factory.h"
#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gdcmReader.h>
#include <gdcmSequenceOfFragments.h>

#include <sys/prctl.h>

#include <csignal>
#include <memory>
#include <vector>

using data::dicom::cache::Cache;
using data::dicom::cache::DiskCache;
using data::dicom::cache::ImageFrame;
using data::dicom::loaders::ImageRequestIntent;
using data::dicom::loaders::loadAndCacheImage;
using velmora::test::DicomFile;
using velmora::test::waitForFuture;
using velmora::test::waitUntil;

using velmora::test::failureText;

namespace {

QString findOrthanc()
{
    QString path = QStandardPaths::findExecutable(QStringLiteral("Orthanc"));
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(QStringLiteral("Orthanc"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
    return path;
}

QString findDicomWebPlugin()
{
    for (const QString& dir : {QStringLiteral("/usr/share/orthanc/plugins"), QStringLiteral("/usr/lib/orthanc")}) {
        const QStringList found = QDir(dir).entryList({QStringLiteral("libOrthancDicomWeb.so*")}, QDir::Files);
        if (!found.isEmpty())
            return QDir(dir).filePath(found.first());
    }
    return QString();
}

quint16 freeLocalPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

struct HttpResult {
    int status = 0;
    QByteArray body;
};

HttpResult httpCall(QNetworkAccessManager& nam, const QByteArray& verb, const QUrl& url, const QByteArray& body = {},
                    int timeoutMs = 10000)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    if (!body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/dicom"));
    QNetworkReply* reply = nam.sendCustomRequest(request, verb, body);
    waitUntil([reply] { return reply->isFinished(); }, timeoutMs + 2000);
    HttpResult result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    reply->deleteLater();
    return result;
}

// The frame's bytes as the file stores them: encapsulated files keep one fragment per frame here.
QByteArray storedFrameBytes(const DicomFile& file, int frame)
{
    gdcm::Reader reader;
    reader.SetFileName(file.path.toLocal8Bit().constData());
    if (!reader.Read())
        return QByteArray("<unreadable>");
    const gdcm::DataElement& pixels = reader.GetFile().GetDataSet().GetDataElement(gdcm::Tag(0x7fe0, 0x0010));
    if (const gdcm::SequenceOfFragments* fragments = pixels.GetSequenceOfFragments()) {
        if (size_t(frame) >= fragments->GetNumberOfFragments())
            return QByteArray("<no fragment>");
        const gdcm::ByteValue* value = fragments->GetFragment(size_t(frame)).GetByteValue();
        return value ? QByteArray(value->GetPointer(), qsizetype(value->GetLength())) : QByteArray();
    }
    return file.frameBytes(frame);
}

class WadorsOrthancTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const QString orthanc = findOrthanc();
        const QString plugin = findDicomWebPlugin();
        if (orthanc.isEmpty() || plugin.isEmpty()) {
            skipReason = QStringLiteral("Orthanc or its DICOMweb plugin is not installed "
                                        "(Debian packages orthanc and orthanc-dicomweb)");
            return;
        }
        storage = std::make_unique<QTemporaryDir>();
        port = freeLocalPort();
        QJsonObject dicomWeb{{QStringLiteral("Enable"), true}, {QStringLiteral("Root"), QStringLiteral("/dicom-web/")}};
        QJsonObject config{
            {QStringLiteral("Name"), QStringLiteral("velmora-test")},
            {QStringLiteral("StorageDirectory"), storage->filePath(QStringLiteral("db"))},
            {QStringLiteral("IndexDirectory"), storage->filePath(QStringLiteral("db"))},
            {QStringLiteral("HttpServerEnabled"), true},
            {QStringLiteral("HttpPort"), int(port)},
            {QStringLiteral("RemoteAccessAllowed"), false},
            {QStringLiteral("AuthenticationEnabled"), false},
            {QStringLiteral("DicomServerEnabled"), false},
            {QStringLiteral("DicomPort"), int(freeLocalPort())},
            {QStringLiteral("Plugins"), QJsonArray{plugin}},
            {QStringLiteral("DicomWeb"), dicomWeb},
        };
        const QString configPath = storage->filePath(QStringLiteral("orthanc.json"));
        QFile configFile(configPath);
        if (!configFile.open(QIODevice::WriteOnly) || configFile.write(QJsonDocument(config).toJson()) < 0) {
            startError = QStringLiteral("cannot write %1").arg(configPath);
            return;
        }
        configFile.close();

        process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setStandardOutputFile(storage->filePath(QStringLiteral("orthanc.log")));
        // A test program that dies must not leave the server running.
        process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process->start(orthanc, {configPath});
        if (!process->waitForStarted(10000)) {
            startError = QStringLiteral("Orthanc did not start: %1").arg(process->errorString());
            return;
        }
        nam = std::make_unique<QNetworkAccessManager>();
        const bool up = waitUntil(
            [] {
                if (process->state() != QProcess::Running)
                    return true;
                return httpCall(*nam, "GET", QUrl(baseUrl() + QStringLiteral("/plugins")), {}, 1000).body.contains("dicom-web");
            },
            30000);
        if (!up || process->state() != QProcess::Running) {
            QFile log(storage->filePath(QStringLiteral("orthanc.log")));
            (void)log.open(QIODevice::ReadOnly);
            startError = QStringLiteral("Orthanc with DICOMweb did not come up on port %1:\n%2")
                             .arg(port)
                             .arg(QString::fromLocal8Bit(log.readAll().right(4000)));
        }
    }

    static void TearDownTestSuite()
    {
        nam.reset();
        if (process) {
            process->terminate();
            if (!process->waitForFinished(10000)) {
                process->kill();
                process->waitForFinished(5000);
            }
            process.reset();
        }
        storage.reset();
    }

    void SetUp() override
    {
        if (!skipReason.isEmpty())
            GTEST_SKIP() << skipReason.toStdString();
        ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();
        ASSERT_TRUE(files.isValid());
        ASSERT_TRUE(home.isValid());
        savedHome = qgetenv("HOME");
        qputenv("HOME", home.path().toUtf8()); // the disk frame cache goes under it
        Cache::instance().purgeCache();
    }

    void TearDown() override
    {
        if (!skipReason.isEmpty())
            return;
        Cache::instance().purgeCache();
        qputenv("HOME", savedHome);
    }

    static QString baseUrl() { return QStringLiteral("http://127.0.0.1:%1").arg(port); }

    static void store(const DicomFile& file)
    {
        QFile source(file.path);
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        const HttpResult result = httpCall(*nam, "POST", QUrl(baseUrl() + QStringLiteral("/instances")), source.readAll());
        ASSERT_EQ(result.status, 200) << result.body.toStdString();
    }

    static QString frameId(const DicomFile& file, int frame)
    {
        return QStringLiteral("wadors:%1/dicom-web/studies/%2/series/%3/instances/%4/frames/%5")
            .arg(baseUrl(), file.studyInstanceUid, file.seriesInstanceUid, file.sopInstanceUid)
            .arg(frame);
    }

    static void settle()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    static inline QString skipReason;
    static inline QString startError;
    static inline quint16 port = 0;
    static inline std::unique_ptr<QTemporaryDir> storage;
    static inline std::unique_ptr<QProcess> process;
    static inline std::unique_ptr<QNetworkAccessManager> nam;

    QTemporaryDir files;
    QTemporaryDir home;
    QByteArray savedHome;
};

} // namespace

TEST_F(WadorsOrthancTest, StoredFramesLoadWithTheSourcePixelsAndArePersisted)
{
    using namespace velmora::test;
    std::vector<DicomFile> sources = {
        writeDicomImage(files.path(), QStringLiteral("ct.dcm"), ctOptions()),
        writeDicomImage(files.path(), QStringLiteral("multi.dcm"), multiFrameOptions(8)),
        writeDicomImage(files.path(), QStringLiteral("rgb.dcm"), rgbOptions()),
        writeDicomImageAs(files.path(), QStringLiteral("mr-rle.dcm"), mrOptions(), QString::fromLatin1(ts::Rle)),
    };
    for (const DicomFile& file : sources)
        store(file);

    struct Wanted {
        const DicomFile* file;
        int frame; // from 1
        QString id;
        QFuture<ImageFrame> future;
    };
    // Eleven frames at once: the gate runs six and queues the rest.
    std::vector<Wanted> wanted;
    for (const DicomFile& file : sources) {
        for (int frame = 1; frame <= file.frames; ++frame)
            wanted.push_back({&file, frame, frameId(file, frame), {}});
    }
    ASSERT_EQ(wanted.size(), 11u);
    for (Wanted& w : wanted)
        w.future = loadAndCacheImage(w.id, ImageRequestIntent::Display);

    for (const Wanted& w : wanted) {
        SCOPED_TRACE(QStringLiteral("%1 frame %2").arg(QFileInfo(w.file->path).fileName()).arg(w.frame).toStdString());
        ASSERT_TRUE(waitForFuture(w.future, 30000));
        ASSERT_EQ(w.future.resultCount(), 1) << failureText(w.future).toStdString();
        const ImageFrame frame = w.future.result();
        EXPECT_EQ(frame.imageId, w.id);
        EXPECT_EQ(frame.transferSyntaxUid, w.file->transferSyntaxUid);
        const QByteArray expected = storedFrameBytes(*w.file, w.frame - 1);
        ASSERT_FALSE(expected.isEmpty());
        EXPECT_EQ(frame.pixelData.size(), expected.size());
        EXPECT_TRUE(frame.pixelData == expected);
    }
    // The uncompressed frames are the factory's own pixel values.
    EXPECT_EQ(wanted[3].future.result().pixelData, sources[1].frameBytes(2));

    settle();
    for (const Wanted& w : wanted) {
        const std::optional<ImageFrame> onDisk = DiskCache::instance().getImage(w.id);
        ASSERT_TRUE(onDisk.has_value()) << w.id.toStdString();
        EXPECT_TRUE(onDisk->pixelData == w.future.result().pixelData);
        EXPECT_EQ(onDisk->transferSyntaxUid, w.file->transferSyntaxUid);
    }
}

TEST_F(WadorsOrthancTest, FramesTheServerDoesNotHaveFail)
{
    const DicomFile file = velmora::test::writeDicomImage(files.path(), QStringLiteral("ct.dcm"), velmora::test::ctOptions());
    store(file);
    DicomFile unknown = file;
    unknown.sopInstanceUid = velmora::test::generateUid();

    const QString missingInstance = frameId(unknown, 1);
    const QString missingFrame = frameId(file, 2);
    const QFuture<ImageFrame> a = loadAndCacheImage(missingInstance, ImageRequestIntent::Display);
    const QFuture<ImageFrame> b = loadAndCacheImage(missingFrame, ImageRequestIntent::Display);
    ASSERT_TRUE(waitForFuture(a, 30000));
    ASSERT_TRUE(waitForFuture(b, 30000));
    EXPECT_TRUE(failureText(a).startsWith(QStringLiteral("请求影像失败: "))) << failureText(a).toStdString();
    EXPECT_TRUE(failureText(a).contains(QStringLiteral("Not Found"))) << failureText(a).toStdString();
    EXPECT_TRUE(failureText(b).startsWith(QStringLiteral("请求影像失败: "))) << failureText(b).toStdString();
    settle();
    EXPECT_FALSE(DiskCache::instance().getImage(missingInstance).has_value());
    EXPECT_FALSE(Cache::instance().getImageLoadObject(missingFrame));
}
