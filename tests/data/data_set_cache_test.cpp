/*
 * Drives the process-wide DataSetCacheManager with DICOM files written to a temporary directory,
 * and checks what it reads, counts, pins and evicts. A test turns a path into a url, loads it and
 * compares the shared LoadedDataSet and the cache's totals with what the factory wrote; a load
 * adds a pin that an unload has to release. Because the cache outlives a test, the fixture purges
 * it and restores its budget before and after. ReadGate holds reads open through the cache's read
 * observer, so that overlapping loads can be staged. Pixels are compared with GDCM's own decode,
 * headers with pydicom's.
 */
#include "data/dicom/image_id.h"
#include "data/dicom/tag_read.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"

#include "support/dicom_factory.h"
#include "support/future_wait.h"
#include "support/python_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QWaitCondition>

#include <gdcmDataSet.h>
#include <gdcmImageReader.h>

#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

using data::dicom::wadouri::DataSetCacheManager;
using data::dicom::wadouri::LoadedDataSet;
namespace factory = velmora::test;

namespace {

// Bytes an entry is charged on top of its decoded pixels. sizeInBytes() is checked against
// costOf(), so this must change together with the cache's own figure. An image of 2048 pixel bytes
// counts as 2048 + 262144 = 264192.
constexpr qint64 kAllowance = 262144;

// Builds an image id and parses it again, so the tests key the cache with the url the parser
// yields. A bare path will not do: FailureMessages expects load() to refuse one.
QString fileUrl(const QString& path)
{
    return data::dicom::wadouri::parseImageId(data::dicom::wadouri::buildFileImageId(path, 1)).url;
}

// Gives the raw value with its padding byte, which the expected strings must therefore include. A
// missing element and one without a plain byte value both come back empty.
QByteArray elementBytes(const gdcm::DataSet& dataSet, uint16_t group, uint16_t element)
{
    const gdcm::Tag tag(group, element);
    if (!dataSet.FindDataElement(tag))
        return {};
    const gdcm::ByteValue* value = dataSet.GetDataElement(tag).GetByteValue();
    return value ? QByteArray(value->GetPointer(), qsizetype(value->GetLength())) : QByteArray();
}

// Holds every file read at its start until released, and counts the reads.
class ReadGate {
public:
    // The observer captures this, so the gate must stay in place until the destructor takes the
    // observer out again. Waiting gives up the mutex, which lets readCount() and release() in
    // while a read is held.
    ReadGate()
    {
        DataSetCacheManager::setReadObserverForTesting([this](const QString&) {
            QMutexLocker locker(&mutex);
            ++reads;
            // The loop covers spurious wakeups. Once the gate is open, later reads are counted but
            // pass straight through.
            while (!open)
                condition.wait(&mutex);
        });
    }
    // Opens the gate first, so that no reader stays blocked, then removes the observer that points
    // here. Reading threads must be joined before this runs, as a woken reader still needs the
    // mutex and the condition.
    ~ReadGate()
    {
        release();
        DataSetCacheManager::setReadObserverForTesting({});
    }
    void release()
    {
        QMutexLocker locker(&mutex);
        open = true;
        condition.wakeAll();
    }
    int readCount()
    {
        QMutexLocker locker(&mutex);
        return reads;
    }
    // Polls for at least 3000 * 5 ms = 15 s before giving up, and counts once more at the end.
    // Reads are counted before they block, so a held read is already visible here.
    bool waitForReads(int count)
    {
        for (int i = 0; i < 3000 && readCount() < count; ++i)
            QThread::msleep(5);
        return readCount() >= count;
    }

private:
    // Guards reads and open, which the loading threads and the test thread share.
    QMutex mutex;
    QWaitCondition condition;
    int reads = 0;
    bool open = false;
};

// Runs body(i) (a load of url) on `count` threads, and opens the gate only once the first read
// is held and every other caller waits for it.
template <typename Body>
void loadConcurrently(ReadGate& gate, const QString& url, int count, Body body)
{
    std::vector<std::thread> threads;
    // The index is copied because the loop variable changes while the threads run; the rest is
    // taken by reference, which holds because the guard below joins every thread before this
    // function returns.
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] { body(i); });
    // Runs on the early returns of the ASSERTs too, where a thread still joinable would end the
    // process. The gate must open before the joins, or they would wait for a read that is still
    // held.
    const auto released = qScopeGuard([&] {
        gate.release();
        for (auto& thread : threads)
            thread.join();
    });
    ASSERT_TRUE(gate.waitForReads(1)) << "no read started";
    DataSetCacheManager& cache = DataSetCacheManager::instance();
    // One caller does the reading and the others wait: of 6 callers, 5 must have joined. Opening
    // the gate earlier could let a late caller find a finished entry, and the test would show a
    // plain hit instead of a shared read.
    ASSERT_TRUE(velmora::test::waitUntil([&] { return cache.waitersForRead(url) == count - 1; }))
        << cache.waitersForRead(url) << " of " << count - 1 << " callers joined the read";
}

class DataSetCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        reset();
    }
    void TearDown() override
    {
        DataSetCacheManager::setReadObserverForTesting({});
        reset();
    }
    // purge() keeps pinned entries, so a test has to unload whatever it loaded, or its entry stays
    // in the totals the next test reads. The budget is put back because several tests shrink it to
    // one byte.
    static void reset()
    {
        cache().purge();
        cache().setMaxCacheSize(DataSetCacheManager::kDefaultMaxBytes);
    }
    static DataSetCacheManager& cache() { return DataSetCacheManager::instance(); }

    factory::DicomFile writeCt(const QString& name, int frames = 1)
    {
        auto options = frames > 1 ? factory::multiFrameOptions(frames) : factory::ctOptions();
        return factory::writeDicomImage(dir.path(), name, options);
    }
    // What one entry adds to totalBytes. pixelBytes are the uncompressed samples, so the cost does
    // not depend on how the file is encoded.
    static qint64 costOf(const factory::DicomFile& file) { return file.pixelBytes.size() + kAllowance; }

    // Loads (and unpins) a file that must be read without GDCM's image reader (not through GDCM's
    // copy or decode of the pixel element) and give the pixels GDCM's own decode gives.
    static std::shared_ptr<const LoadedDataSet> loadDirectlyAsGdcmDecodes(const QString& file)
    {
        gdcm::ImageReader reference;
        const QByteArray path = file.toUtf8();
        reference.SetFileName(path.constData());
        EXPECT_TRUE(reference.Read());
        QByteArray expected(qsizetype(reference.GetImage().GetBufferLength()), Qt::Uninitialized);
        EXPECT_TRUE(reference.GetImage().GetBuffer(expected.data()));

        const QString url = fileUrl(file);
        // The counter belongs to the class and keeps growing across tests, so the difference is
        // checked, not the value.
        const qint64 directBefore = DataSetCacheManager::directPixelReads();
        auto loaded = cache().load(url);
        // Releases the pin at once; the shared pointer keeps the pixels alive for the comparison
        // even if the entry is evicted.
        cache().unload(url);
        EXPECT_EQ(DataSetCacheManager::directPixelReads(), directBefore + 1);
        // Without this test a null result would be dereferenced; the callers assert on it
        // themselves.
        if (loaded) {
            EXPECT_EQ(loaded->pixelData, expected);
        }
        return loaded;
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(DataSetCacheTest, LoadReadsDataSetAndDecodedPixelsAndPins)
{
    const auto file = writeCt("three.dcm", 3);
    const QString url = fileUrl(file.path);

    const auto loaded = cache().load(url);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->url, url);
    EXPECT_EQ(loaded->filePath, QFileInfo(file.path).absoluteFilePath());
    EXPECT_EQ(loaded->pixelData, file.pixelBytes);
    EXPECT_EQ(loaded->transferSyntaxUid, QString::fromLatin1(factory::ts::ExplicitVrLittleEndian));
    EXPECT_EQ(loaded->sizeInBytes(), costOf(file));
    ASSERT_NE(loaded->dataSet, nullptr);
    // The transfer syntax travels in the data set, padded to even length by GDCM.
    EXPECT_EQ(elementBytes(*loaded->dataSet, 0x0008, 0x3002), QByteArray("1.2.840.10008.1.2.1\0", 20));
    // Group 0002 is the file meta information, which GDCM holds apart from the data set. That is
    // why the syntax has to be carried in (0008,3002).
    EXPECT_FALSE(loaded->dataSet->FindDataElement(gdcm::Tag(0x0002, 0x0010)));

    EXPECT_TRUE(cache().isLoaded(url));
    EXPECT_EQ(cache().getInfo().totalBytes, costOf(file));
    EXPECT_EQ(cache().getInfo().entryCount, 1);
    EXPECT_EQ(cache().load(url), loaded); // a hit returns the same data

    // Two pins: a budget of one byte evicts nothing until both are released.
    cache().setMaxCacheSize(1);
    cache().unload(url);
    EXPECT_TRUE(cache().isLoaded(url));
    cache().unload(url);
    // The second unload brings the pins to zero while the cache is over its one-byte budget, so
    // the entry goes within that call.
    EXPECT_FALSE(cache().isLoaded(url));
    EXPECT_EQ(cache().getInfo().totalBytes, 0);
    // Whoever still holds the data keeps it.
    EXPECT_EQ(loaded->pixelData, file.pixelBytes);
}

TEST_F(DataSetCacheTest, ConcurrentLoadsOfOneFileReadItOnce)
{
    const auto file = writeCt("shared.dcm", 3);
    const QString url = fileUrl(file.path);
    constexpr int kCallers = 6;
    // Each thread writes its own slot, so no lock is needed, and loadConcurrently() joins the
    // threads before the slots are read.
    std::vector<std::shared_ptr<const LoadedDataSet>> results(kCallers);
    {
        ReadGate gate;
        loadConcurrently(gate, url, kCallers, [&](int i) { results[i] = cache().load(url); });
        EXPECT_EQ(gate.readCount(), 1);
    }
    ASSERT_NE(results[0], nullptr);
    // Compares pointers, not contents: the callers must share one object.
    for (const auto& result : results)
        EXPECT_EQ(result, results[0]);
    EXPECT_EQ(cache().getInfo().entryCount, 1);

    // Every caller holds a pin: the entry survives eviction until the last unload.
    cache().setMaxCacheSize(1);
    // Five of the six unloads leave a pin behind; the sixth, after the loop, removes the last one
    // and the entry with it.
    for (int i = 0; i < kCallers - 1; ++i) {
        cache().unload(url);
        EXPECT_TRUE(cache().isLoaded(url)) << "after unload " << i + 1;
    }
    cache().unload(url);
    EXPECT_FALSE(cache().isLoaded(url));
}

TEST_F(DataSetCacheTest, FailedReadReachesEveryWaiterWithTheSameError)
{
    const QString path = QDir(dir.path()).filePath("garbage.dcm");
    {
        // The inner block closes the file, so its bytes are on disk before the first load.
        QFile garbage(path);
        ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
        // 300 bytes reach past the 128-byte preamble and the DICM marker that follows it, so the
        // file is long enough to hold both and is refused for its content.
        garbage.write(QByteArray(300, 'g'));
    }
    const QString url = fileUrl(path);
    // The structural check's reason follows the path.
    const std::string expected = "GDCM 读取 WADO-URI DataSet 失败: " + QFileInfo(path).absoluteFilePath().toStdString()
        + ": not a DICOM file: no file meta information";

    constexpr int kCallers = 3;
    // Addresses kept for comparison alone; they are not dereferenced once the handlers have ended.
    std::vector<const void*> errors(kCallers, nullptr);
    std::vector<std::string> messages(kCallers);
    {
        ReadGate gate;
        loadConcurrently(gate, url, kCallers, [&](int i) {
            // Caught inside the thread, since an exception leaving a std::thread ends the process,
            // and by reference, since a copy would have an address of its own.
            try {
                cache().load(url);
            } catch (const std::runtime_error& error) {
                errors[i] = &error;
                messages[i] = error.what();
            }
        });
        EXPECT_EQ(gate.readCount(), 1);
    }
    for (int i = 0; i < kCallers; ++i) {
        EXPECT_EQ(messages[i], expected);
        EXPECT_EQ(errors[i], errors[0]) << "caller " << i << " got another exception object";
    }
    // If no caller had caught anything, the null entries would all compare equal above; this rules
    // that out.
    EXPECT_NE(errors[0], nullptr);
    EXPECT_FALSE(cache().isLoaded(url));
    EXPECT_EQ(cache().getInfo().entryCount, 0);
    EXPECT_EQ(cache().getInfo().totalBytes, 0);

    // Nothing was kept: the next load reads the file again.
    {
        ReadGate gate;
        // Opened beforehand, so the gate serves as a counter here; a closed one would block this
        // thread for good.
        gate.release();
        EXPECT_THROW(cache().load(url), std::runtime_error);
        EXPECT_EQ(gate.readCount(), 1);
    }
}

TEST_F(DataSetCacheTest, FailureMessages)
{
    const QString missing = QDir(dir.path()).filePath("missing.dcm");
    // A path that exists but cannot be read as a file: it gets the read error, not the one for a
    // missing resource.
    QDir(dir.path()).mkdir("folder.dcm");
    const QString folder = QDir(dir.path()).filePath("folder.dcm");
    factory::DicomImageOptions planarOptions = factory::rgbOptions(1);
    // GDCM asserts on any other planar configuration; it must be refused, not abort.
    planarOptions.editDataSet = [](gdcm::DataSet& ds) { ds.Replace(factory::usElement(0x0028, 0x0006, {2})); };
    const auto badPlanar = factory::writeDicomImage(dir.path(), "planar2.dcm", planarOptions);

    struct Case {
        QString url;
        std::string message;
    };
    // The same missing path appears twice: as a bare path it is an invalid resource, in url form
    // it is an absent one. Messages are compared whole, so wording and path form are both fixed
    // here.
    const std::vector<Case> cases = {
        {missing, "无效的 WADO-URI file resource: " + missing.toStdString()},
        {"http://127.0.0.1/a.dcm", "无效的 WADO-URI file resource: http://127.0.0.1/a.dcm"},
        {fileUrl(missing), "WADO-URI file resource 不存在: " + missing.toStdString()},
        {fileUrl(folder), "GDCM 读取 WADO-URI DataSet 失败: " + folder.toStdString()},
        {fileUrl(badPlanar.path),
         "GDCM 读取 WADO-URI DataSet 失败: " + badPlanar.path.toStdString() + ": Planar Configuration 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        try {
            cache().load(c.url);
            ADD_FAILURE() << "load succeeded";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_FALSE(cache().isLoaded(c.url));
    }
    EXPECT_EQ(cache().getInfo().entryCount, 0);

    // A null url is no error: load() and get() give null instead of throwing, and unload() has to
    // accept it.
    EXPECT_EQ(cache().load(QString()), nullptr);
    EXPECT_EQ(cache().get(QString()), nullptr);
    EXPECT_FALSE(cache().isLoaded(QString()));
    cache().unload(QString());
}

TEST_F(DataSetCacheTest, PinnedFilesSurviveEvictionAndUnpinnedGoLeastRecentFirst)
{
    const auto a = writeCt("a.dcm");
    const auto b = writeCt("b.dcm");
    const auto c = writeCt("c.dcm");
    const QString urlA = fileUrl(a.path), urlB = fileUrl(b.path), urlC = fileUrl(c.path);
    // Room for exactly two of the three files, which are all made from the same options. The third
    // load is one file over, so one eviction is enough.
    cache().setMaxCacheSize(costOf(a) + costOf(b));

    ASSERT_NE(cache().load(urlA), nullptr);
    cache().unload(urlA);
    // Sets the two uses apart in time, so that which one is older does not hang on the clock's
    // resolution.
    QThread::msleep(3);
    ASSERT_NE(cache().load(urlB), nullptr);
    cache().unload(urlB);
    QThread::msleep(3);
    ASSERT_NE(cache().load(urlC), nullptr); // over budget: the oldest unpinned file goes

    EXPECT_FALSE(cache().isLoaded(urlA));
    EXPECT_TRUE(cache().isLoaded(urlB));
    EXPECT_TRUE(cache().isLoaded(urlC));

    // Everything pinned: nothing is evicted even far over budget.
    ASSERT_NE(cache().load(urlB), nullptr);
    // C still has the pin from its first load and B got a new one from the hit above, so one byte
    // of budget finds nothing to evict.
    cache().setMaxCacheSize(1);
    EXPECT_TRUE(cache().isLoaded(urlB));
    EXPECT_TRUE(cache().isLoaded(urlC));
    EXPECT_EQ(cache().getInfo().totalBytes, costOf(b) + costOf(c));
    EXPECT_EQ(cache().getInfo().maxBytes, 1);

    // The unload that releases the last pin evicts in the same call.
    cache().unload(urlC);
    EXPECT_FALSE(cache().isLoaded(urlC));
    EXPECT_TRUE(cache().isLoaded(urlB));
    cache().unload(urlB);
    EXPECT_FALSE(cache().isLoaded(urlB));
    EXPECT_EQ(cache().getInfo().totalBytes, 0);
}

// If the count could fall below zero, three unloads after one load would leave -2 and the next
// load would only reach -1. The entry would then count as unpinned and go when the budget shrinks.
TEST_F(DataSetCacheTest, ExtraUnloadsDoNotLeaveADebtOfPins)
{
    const auto a = writeCt("a.dcm");
    const QString url = fileUrl(a.path);
    ASSERT_NE(cache().load(url), nullptr);
    cache().unload(url);
    cache().unload(url);
    cache().unload(url);
    ASSERT_NE(cache().load(url), nullptr); // pinned again, not merely back to zero
    cache().setMaxCacheSize(1);
    EXPECT_TRUE(cache().isLoaded(url));
    cache().unload(url);
    EXPECT_FALSE(cache().isLoaded(url));
}

TEST_F(DataSetCacheTest, GetNeverPinsButRefreshesRecency)
{
    const auto a = writeCt("a.dcm");
    const auto b = writeCt("b.dcm");
    const QString urlA = fileUrl(a.path), urlB = fileUrl(b.path);
    EXPECT_EQ(cache().get(urlA), nullptr); // get never reads

    cache().load(urlA);
    cache().unload(urlA);
    QThread::msleep(3);
    cache().load(urlB);
    cache().unload(urlB);
    QThread::msleep(3);
    ASSERT_NE(cache().get(urlA), nullptr); // A is now the most recent

    // Room for one file. B was loaded last, so it would be the one to stay if get() had not made A
    // more recent.
    cache().setMaxCacheSize(costOf(a));
    EXPECT_TRUE(cache().isLoaded(urlA));
    EXPECT_FALSE(cache().isLoaded(urlB));

    cache().setMaxCacheSize(1); // get left no pin behind
    EXPECT_FALSE(cache().isLoaded(urlA));
}

TEST_F(DataSetCacheTest, PurgeKeepsPinnedFilesAndFilesBeingRead)
{
    const auto pinned = writeCt("pinned.dcm");
    const auto loose = writeCt("loose.dcm");
    const auto reading = writeCt("reading.dcm", 3);
    const QString urlPinned = fileUrl(pinned.path), urlLoose = fileUrl(loose.path), urlReading = fileUrl(reading.path);
    cache().load(urlPinned);
    cache().load(urlLoose);
    cache().unload(urlLoose);

    // Made after the two loads above, which would otherwise block this thread at the gate.
    ReadGate gate;
    std::thread reader([&] { cache().load(urlReading); });
    ASSERT_TRUE(gate.waitForReads(1));
    cache().purge();
    EXPECT_TRUE(cache().isLoaded(urlPinned));
    EXPECT_FALSE(cache().isLoaded(urlLoose));
    EXPECT_FALSE(cache().isLoaded(urlReading)); // being read is not cached yet
    gate.release();
    reader.join();

    EXPECT_TRUE(cache().isLoaded(urlReading));
    // The held read was not in the cache when purge() ran; it enters with its full cost and a pin
    // once the gate opens.
    EXPECT_EQ(cache().getInfo().totalBytes, costOf(pinned) + costOf(reading));
    EXPECT_EQ(cache().getInfo().entryCount, 2);
    cache().unload(urlPinned);
    cache().unload(urlReading);
}

TEST_F(DataSetCacheTest, NonPositiveBudgetIsIgnored)
{
    const auto a = writeCt("a.dcm");
    const QString url = fileUrl(a.path);
    cache().load(url);
    cache().unload(url);
    // The loaded file is unpinned, so a budget of 0 taken at its word would evict it at once.
    for (qint64 bytes : {qint64(0), qint64(-1)}) {
        cache().setMaxCacheSize(bytes);
        EXPECT_EQ(cache().maxCacheSize(), DataSetCacheManager::kDefaultMaxBytes);
        EXPECT_TRUE(cache().isLoaded(url));
    }
}

// Readers of the data set take (0008,3002) for the file's transfer syntax: a value the file
// carries there never stands in for its file meta's.
TEST_F(DataSetCacheTest, FilesOwnTransferSyntaxElementGivesWayToTheFileMeta)
{
    auto options = factory::ctOptions();
    options.extraElements.push_back(factory::textElement(0x0008, 0x3002, "UI", "1.2.3.4"));
    const auto file = factory::writeDicomImageAs(dir.path(), "own3002.dcm", options,
                                                 QString::fromLatin1(factory::ts::ImplicitVrLittleEndian));
    const QString url = fileUrl(file.path);
    const auto loaded = cache().load(url);
    ASSERT_NE(loaded, nullptr);
    // The UID has 17 characters, and the NUL that pads it to even length makes 18.
    EXPECT_EQ(elementBytes(*loaded->dataSet, 0x0008, 0x3002), QByteArray("1.2.840.10008.1.2\0", 18));
    EXPECT_EQ(loaded->transferSyntaxUid, QString::fromLatin1(factory::ts::ImplicitVrLittleEndian));
    cache().unload(url);
}

// Native pixels are cut from the file's bytes without GDCM's raw decoder; they must
// come out as GDCM decodes them, including stray bits above High Bit, and the kept
// data set carries no second copy of them.
TEST_F(DataSetCacheTest, NativePixelsMatchGdcmsDecodeAndAreNotKeptTwice)
{
    struct Case {
        const char* name;
        int bitsAllocated;
        int bitsStored; // written as 16 and patched to this, leaving stray high bits
        bool pixelSigned;
    };
    const Case cases[] = {
        {"16 of 16 signed", 16, 16, true},     {"12 of 16 unsigned", 16, 12, false},
        {"12 of 16 signed", 16, 12, true},     {"10 of 16 signed", 16, 10, true},
        {"8 of 8", 8, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        factory::DicomImageOptions options = factory::mrOptions();
        options.rows = 8;
        options.columns = 8;
        options.bitsAllocated = c.bitsAllocated;
        options.bitsStored = c.bitsAllocated;
        options.pixelSigned = c.pixelSigned;
        options.pixelValues.clear();
        // Spreads the samples over the full allocated range. With 16 bits, i = 2 gives 5498, which
        // needs more than 12 bits and so leaves stray bits once Bits Stored is patched to 12. For
        // signed samples 32768 is subtracted, so i = 0 becomes -32768.
        for (int i = 0; i < 64; ++i) {
            const int value = (i * 2749) % (1 << c.bitsAllocated);
            options.pixelValues.push_back(c.pixelSigned ? value - (1 << (c.bitsAllocated - 1)) : value);
        }
        const auto file = factory::writeDicomImage(dir.path(), QString::fromLatin1(c.name) + ".dcm", options);
        if (c.bitsStored != c.bitsAllocated) {
            QFile raw(file.path);
            ASSERT_TRUE(raw.open(QIODevice::ReadWrite));
            QByteArray bytes = raw.readAll();
            // Finds the element by its explicit little-endian encoding: group 0028, element, "US",
            // length 2, old value. Changing Bits Stored from 16 to 12 looks for 28 00 01 01 55 53
            // 02 00 10 00 and overwrites the last two bytes with 0C 00. The length stays the same,
            // so nothing after it moves.
            const auto patch = [&bytes](uint16_t element, uint16_t from, uint16_t to) {
                const QByteArray tag = QByteArray::fromHex("2800") + char(element & 0xff) + char(element >> 8) + "US"
                                       + QByteArray::fromHex("0200");
                const qsizetype at = bytes.indexOf(tag + char(from & 0xff) + char(from >> 8));
                ASSERT_GE(at, 0) << "element " << element;
                bytes[at + tag.size()] = char(to & 0xff);
                bytes[at + tag.size() + 1] = char(to >> 8);
            };
            patch(0x0101, 16, uint16_t(c.bitsStored));
            // High Bit is one less than Bits Stored, so both have to be patched: 15 becomes 11 for
            // 12 bits.
            patch(0x0102, 15, uint16_t(c.bitsStored - 1));
            // readAll() left the position at the end, where the write would append a second copy.
            ASSERT_TRUE(raw.seek(0));
            ASSERT_EQ(raw.write(bytes), bytes.size());
        }

        const auto loaded = loadDirectlyAsGdcmDecodes(file.path);
        ASSERT_NE(loaded, nullptr);
        EXPECT_FALSE(loaded->dataSet->FindDataElement(gdcm::Tag(0x7fe0, 0x0010)));
        EXPECT_TRUE(loaded->dataSet->FindDataElement(gdcm::Tag(0x0028, 0x0010)));
    }
}

// RLE frames are decoded without GDCM's image reader (which decodes each frame while reading);
// the pixels and the kept data set must be what the whole read through GDCM gives.
TEST_F(DataSetCacheTest, RlePixelsMatchGdcmsDecodeWithoutItsImageReader)
{
    struct Case {
        const char* name;
        factory::DicomImageOptions options;
    };
    factory::DicomImageOptions grey8 = factory::mrOptions();
    grey8.bitsAllocated = 8;
    grey8.bitsStored = 8;
    grey8.pixelSigned = false;
    grey8.pixelValues.clear();
    // Every seventh sample is 200 and the others step by 37 modulo 256: 200, 37, 74 at the start,
    // and 40 at i = 8.
    for (int i = 0; i < grey8.rows * grey8.columns; ++i)
        grey8.pixelValues.push_back(i % 7 == 0 ? 200 : (i * 37) % 256);
    // RLE stores each byte of a sample as a segment of its own, so 16-bit samples take two
    // segments a frame and RGB takes three; together with several frames this covers how the
    // segments are put back together.
    factory::DicomImageOptions signed16 = factory::multiFrameOptions(3);
    signed16.pixelSigned = true;
    factory::DicomImageOptions rgb = factory::rgbOptions(0);
    rgb.frames = 2;
    const Case cases[] = {{"grey8", grey8}, {"signed16x3", signed16}, {"rgb8x2", rgb}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = factory::writeDicomImageAs(dir.path(), QString::fromLatin1(c.name) + ".dcm", c.options,
                                                     QString::fromLatin1(factory::ts::Rle));
        const auto loaded = loadDirectlyAsGdcmDecodes(file.path);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->transferSyntaxUid, QString::fromLatin1(factory::ts::Rle));
        EXPECT_FALSE(loaded->dataSet->FindDataElement(gdcm::Tag(0x7fe0, 0x0010)));
        EXPECT_EQ(elementBytes(*loaded->dataSet, 0x0008, 0x3002), QByteArray("1.2.840.10008.1.2.5\0", 20));
        EXPECT_TRUE(loaded->dataSet->FindDataElement(gdcm::Tag(0x0028, 0x0010)));
    }
}

// A header read takes only the file's first bytes where the pixel data's element begins within
// them, and the whole file otherwise (a header longer than that, a deflated or compressed data set):
// either way it holds every header element as pydicom reads them and no pixels, also where the
// pixels are cut short.
TEST(HeaderRead, EveryHeaderElementIsReadWhereverThePixelDataBegins)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString error;
    const std::optional<QByteArray> printed =
        velmora::test::runPythonFixture(QStringLiteral("header_read_files.py"), dir.path(), &error);
    ASSERT_TRUE(printed) << error.toStdString();
    const QJsonObject cases = QJsonDocument::fromJson(*printed).object();
    // Unparsable output would give an empty object, and the loop below would pass without checking
    // anything.
    ASSERT_EQ(cases.size(), 6);
    for (auto it = cases.begin(); it != cases.end(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        const QJsonObject expected = it.value().toObject();
        // A file no longer than 64 KiB would not tell a read of its first bytes from a read of the
        // whole file.
        ASSERT_GT(expected.value(QStringLiteral("size")).toInteger(), 64 * 1024) << "the case reads its first bytes only";
        const std::shared_ptr<const gdcm::DataSet> header =
            data::dicom::wadouri::readDataSetHeader(expected.value(QStringLiteral("path")).toString());
        ASSERT_TRUE(header);
        namespace tagRead = data::dicom::tagRead;
        EXPECT_EQ(tagRead::readTagRawString(*header, 0x0008, 0x0018).trimmed(),
                  expected.value(QStringLiteral("sop")).toString());
        EXPECT_EQ(tagRead::readTagNumberValue(*header, 0x0028, 0x0010, 0), expected.value(QStringLiteral("rows")).toDouble());
        const QJsonArray position = expected.value(QStringLiteral("position")).toArray();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(tagRead::readTagNumberValue(*header, 0x0020, 0x0032, i), position.at(i).toDouble());
        EXPECT_EQ(tagRead::readTagNumberValue(*header, 0x0028, 0x1052, 0),
                  expected.value(QStringLiteral("intercept")).toDouble());
        // An element of an odd, and so private, group: a header read must keep these too.
        EXPECT_EQ(tagRead::readTagRawString(*header, 0x0029, 0x1020).trimmed(),
                  expected.value(QStringLiteral("private")).toString());
        EXPECT_FALSE(header->FindDataElement(gdcm::Tag(0x7FE0, 0x0010))) << "the header holds the pixels";
    }
}
