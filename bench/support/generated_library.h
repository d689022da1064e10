#pragma once

// A local library written straight into its database file, for benchmarks of the program's
// start-up: rows of studies, series, instances and frames in one transaction, some backed by
// real files, the rest naming files that do not exist.

#include "bench/support/phantom.h"
#include "common/utils/pool_tasks.h"
#include "common/utils/work_pool.h"
#include "data/dicom/image_id.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "services/metadata_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "tests/support/dicom_factory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QObject>
#include <QStandardItemModel>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QVariant>
#include <QtConcurrent/QtConcurrentMap>

#include <cstdio>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

namespace velmora::bench {

struct LibrarySeries {
    QString studyInstanceUid;
    QString seriesInstanceUid;
    QString modality = QStringLiteral("CT");
    int seriesNumber = 1;
    QString description;
    // One entry per instance: its file (real or not) and SOP instance UID.
    std::vector<std::pair<QString, QString>> instances;
};

struct LibraryStudy {
    QString studyInstanceUid;
    QString studyDate;
    QString description;
    std::vector<LibrarySeries> series;
};

// Series written as real files by the factory: UIDs and paths from what it wrote.
inline LibrarySeries seriesFromFiles(const std::vector<velmora::test::DicomFile>& files, const QString& modality,
                                     int seriesNumber, const QString& description)
{
    LibrarySeries series;
    series.studyInstanceUid = files.front().studyInstanceUid;
    series.seriesInstanceUid = files.front().seriesInstanceUid;
    series.modality = modality;
    series.seriesNumber = seriesNumber;
    series.description = description;
    for (const velmora::test::DicomFile& file : files)
        series.instances.emplace_back(file.path, file.sopInstanceUid);
    return series;
}

// Writes every row in one transaction into the database file the library service uses
// (it creates the tables first).
inline void writeLibraryRows(const QString& databasePath, const std::vector<LibraryStudy>& studies)
{
    auto& library = services::standalone::StandaloneDicomDatabase::instance();
    library.setDatabasePath(databasePath);
    library.loadStudyDisplaySetGroups(); // creates the tables
    const QString connection = QStringLiteral("bench-library-writer");
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        database.setDatabaseName(databasePath);
        if (!database.open())
            throw std::runtime_error("cannot open the benchmark library");
        database.transaction();
        QSqlQuery study(database);
        study.prepare(QStringLiteral("INSERT INTO standalone_studies (study_instance_uid, patient_name, patient_id, "
                                     "study_description, study_date, study_time) VALUES (?, ?, ?, ?, ?, ?)"));
        QSqlQuery series(database);
        series.prepare(QStringLiteral("INSERT INTO standalone_series (series_instance_uid, study_instance_uid, "
                                      "frame_of_reference_uid, modality, series_number, series_description, series_date, "
                                      "series_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
        QSqlQuery instance(database);
        instance.prepare(QStringLiteral("INSERT INTO standalone_instances (sop_instance_uid, series_instance_uid, "
                                        "sop_class_uid, instance_number, number_of_frames, file_path, file_uri, "
                                        "transfer_syntax_uid) VALUES (?, ?, ?, ?, 1, ?, ?, ?)"));
        QSqlQuery frame(database);
        frame.prepare(QStringLiteral("INSERT INTO standalone_frames (image_id, sop_instance_uid, frame_number, sort_index) "
                                     "VALUES (?, ?, 1, ?)"));
        auto run = [](QSqlQuery& query) {
            if (!query.exec())
                throw std::runtime_error(("benchmark library row: " + query.lastError().text()).toStdString());
        };
        int patient = 0;
        for (const LibraryStudy& s : studies) {
            for (const QVariant& value : {QVariant(s.studyInstanceUid), QVariant(QStringLiteral("Bench^%1").arg(patient)),
                                          QVariant(QStringLiteral("B%1").arg(patient)), QVariant(s.description),
                                          QVariant(s.studyDate), QVariant(QStringLiteral("101500"))})
                study.addBindValue(value);
            run(study);
            ++patient;
            for (const LibrarySeries& r : s.series) {
                for (const QVariant& value :
                     {QVariant(r.seriesInstanceUid), QVariant(s.studyInstanceUid), QVariant(QStringLiteral("1.2.3.4")),
                      QVariant(r.modality), QVariant(QString::number(r.seriesNumber)), QVariant(r.description),
                      QVariant(s.studyDate), QVariant(QStringLiteral("100000"))})
                    series.addBindValue(value);
                run(series);
                int number = 1;
                for (const auto& [path, sop] : r.instances) {
                    for (const QVariant& value :
                         {QVariant(sop), QVariant(r.seriesInstanceUid), QVariant(QStringLiteral("1.2.840.10008.5.1.4.1.1.2")),
                          QVariant(QString::number(number)), QVariant(path),
                          QVariant(data::dicom::wadouri::buildFileImageId(path, 1)),
                          QVariant(QStringLiteral("1.2.840.10008.1.2.1"))})
                        instance.addBindValue(value);
                    run(instance);
                    frame.addBindValue(data::dicom::wadouri::buildFileImageId(path, 1));
                    frame.addBindValue(sop);
                    frame.addBindValue(number - 1);
                    run(frame);
                    ++number;
                }
            }
        }
        if (!database.commit())
            throw std::runtime_error("cannot commit the benchmark library");
    }
    QSqlDatabase::removeDatabase(connection);
}

// Changes a phantom slice's stored values before they are written (series number, values).
using PhantomReshape = std::function<void(int seriesNumber, std::vector<int32_t>& values)>;

// A 512 x 512 CT series of the body phantom (12 bits stored, unsigned) written by the factory into
// the folder, as seriesFromFiles reads it into a library series; the seed fixes its noise.
inline LibrarySeries writePhantomCtSeries(const QString& folder, const QString& studyInstanceUid, int seriesNumber,
                                          int slices, const QString& transferSyntaxUid, unsigned seed,
                                          const QString& namePrefix, const PhantomReshape& reshape = {})
{
    velmora::test::DicomImageOptions options = velmora::test::ctOptions();
    options.rows = 512;
    options.columns = 512;
    options.bitsStored = 12;
    options.pixelSigned = false;
    options.studyInstanceUid = studyInstanceUid;
    options.seriesNumber = seriesNumber;
    if (!transferSyntaxUid.isEmpty())
        options.transferSyntaxUid = transferSyntaxUid;
    std::mt19937 random(seed);
    const auto files = velmora::test::writeDicomSeries(
        folder, options, slices, 1.25, namePrefix,
        [&](int slice, velmora::test::DicomImageOptions& o) {
            o.pixelValues = phantomSlice(512, slice, random);
            if (reshape)
                reshape(seriesNumber, o.pixelValues);
        });
    return seriesFromFiles(files, QStringLiteral("CT"), seriesNumber, QStringLiteral("Series %1").arg(seriesNumber));
}

// A profile for the real program as a child (its XDG folders under root): a study of phantom CT
// series of 512 x 512, `slices` each, their files under root/files, named prefix(i) + slice number,
// written into the profile's library; the start-up event goes to a closed local port.
inline void writeChildProfile(const QString& root, const QString& description, int seriesCount, int slices,
                              unsigned seed, const std::function<QString(int)>& prefix,
                              const PhantomReshape& reshape = {})
{
    const QString data = root + QStringLiteral("/data/fenwarden/ardenvue");
    QDir().mkpath(data);
    LibraryStudy study;
    study.studyInstanceUid = velmora::test::generateUid();
    study.studyDate = QStringLiteral("20240102");
    study.description = description;
    for (int s = 0; s < seriesCount; ++s)
        study.series.push_back(writePhantomCtSeries(root + QStringLiteral("/files/%1").arg(s), study.studyInstanceUid,
                                                    s + 1, slices, QString(), seed + unsigned(s), prefix(s), reshape));
    writeLibraryRows(data + QStringLiteral("/standalone_dicom_library.sqlite"), {study});
    QSettings settings(root + QStringLiteral("/config/fenwarden/ardenvue.conf"), QSettings::IniFormat);
    settings.setValue(QStringLiteral("analytics/mixpanelTrackUrl"), QStringLiteral("http://127.0.0.1:9/track"));
    settings.sync();
}

// Milliseconds of one plain SELECT of every frame row, read to the end.
inline double plainFrameSelectMs(const QString& databasePath, qint64* rows = nullptr)
{
    const QString connection = QStringLiteral("bench-library-reader");
    double ms = 0.0;
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        database.setDatabaseName(databasePath);
        if (!database.open())
            throw std::runtime_error("cannot open the benchmark library");
        QElapsedTimer timer;
        timer.start();
        QSqlQuery query(database);
        query.setForwardOnly(true);
        query.exec(QStringLiteral("SELECT image_id, sop_instance_uid, frame_number, sort_index FROM standalone_frames"));
        qint64 count = 0;
        while (query.next()) {
            (void)query.value(0).toString();
            ++count;
        }
        ms = timer.nsecsElapsed() / 1e6;
        if (rows)
            *rows = count;
    }
    QSqlDatabase::removeDatabase(connection);
    return ms;
}

// The image caches and the data-set cache emptied, every image-loading task finished and its
// completion delivered. Registered metadata stays: the loaders keep it for images they read.
// Completions delivered on the GUI thread may queue further loads: drains until quiet.
// A study folder for import benchmarks: `seriesCount` CT series of `side` x `side` slices in
// "<source>/series<r>", series r holding slicesOf(r) files, written in parallel.
inline void writeCtStudyFolder(const QString& source, int seriesCount, int side, const std::function<int(int)>& slicesOf)
{
    const QString study = velmora::test::generateUid();
    QList<int> indices;
    for (int r = 0; r < seriesCount; ++r)
        indices.append(r);
    QtConcurrent::blockingMap(indices, [&](int r) {
        const int count = slicesOf(r);
        if (count <= 0)
            return;
        velmora::test::DicomImageOptions options = velmora::test::ctOptions();
        options.rows = side;
        options.columns = side;
        options.studyInstanceUid = study;
        options.seriesNumber = r + 1;
        options.patternSeed = r;
        velmora::test::writeDicomSeries(QStringLiteral("%1/series%2").arg(source).arg(r), options, count, 0.0,
                                        QStringLiteral("i"));
    });
}

inline void drainLoads()
{
    int quiet = 0;
    for (int round = 0; round < 10000 && quiet < 3; ++round) {
        common::utils::waitForPoolSteps();
        QCoreApplication::processEvents();
        quiet = common::utils::workPool()->activeThreadCount() == 0 ? quiet + 1 : 0;
    }
}

inline void coldCaches()
{
    drainLoads();
    render::cache::IImageCache::instance().purgeCache();
    render::cache::IImageVolumeCache::instance().purgeCache();
    data::dicom::wadouri::DataSetCacheManager::instance().purge();
    services::MetaDataService::instance().rebuildStandaloneScaling({}, std::nullopt);
}

// A process's resident memory in MiB (Linux; "self" for this one), or -1.
inline double residentMiB(const QString& process = QStringLiteral("self"))
{
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    if (!status.open(QIODevice::ReadOnly))
        return -1.0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1.0;
}

// The start-up benchmarks' library: 100,000 instances in 250 studies of four series of 100
// instances each, rows written in one transaction. The first study (four CT series of 256 x 256)
// and the first series of the next twenty studies (PET) are backed by real files from the test
// factory; the other rows name files that do not exist. Study 0 carries the latest date, so it
// is listed first. Generated once per process into a temporary folder; its database file.
inline constexpr int kLargeLibraryStudies = 250;

inline const QString& largeLibraryDatabase()
{
    constexpr int kSeriesPerStudy = 4;
    constexpr int kInstancesPerSeries = 100;
    constexpr int kPetSeries = 20;
    const auto uid = [](const char* kind, int a, int b = 0, int c = 0) {
        return QStringLiteral("1.2.826.0.1.3680043.8.498.%1.%2.%3.%4").arg(QLatin1String(kind)).arg(a).arg(b).arg(c);
    };
    static QTemporaryDir folder;
    static QString database;
    if (!database.isEmpty())
        return database;
    QElapsedTimer timer;
    timer.start();
    std::vector<LibraryStudy> studies;
    for (int s = 0; s < kLargeLibraryStudies; ++s) {
        LibraryStudy study;
        study.studyInstanceUid = uid("1", s);
        study.studyDate = QStringLiteral("%1").arg(20241231 - s);
        study.description = QStringLiteral("Study %1").arg(s);
        for (int r = 0; r < kSeriesPerStudy; ++r) {
            const bool pet = s >= 1 && s <= kPetSeries && r == 0;
            const QString path = folder.filePath(QStringLiteral("s%1/r%2").arg(s).arg(r));
            if (s == 0 || pet) {
                velmora::test::DicomImageOptions options = pet ? velmora::test::petOptions() : velmora::test::ctOptions();
                options.studyInstanceUid = study.studyInstanceUid;
                options.seriesInstanceUid = uid("2", s, r);
                options.seriesNumber = r + 1;
                if (!pet) {
                    options.rows = 256;
                    options.columns = 256;
                }
                const auto files = velmora::test::writeDicomSeries(path, options, kInstancesPerSeries, 0.0,
                                                                   QStringLiteral("i"));
                study.series.push_back(seriesFromFiles(files, pet ? QStringLiteral("PT") : QStringLiteral("CT"), r + 1,
                                                       QStringLiteral("Series %1").arg(r)));
                continue;
            }
            LibrarySeries series;
            series.studyInstanceUid = study.studyInstanceUid;
            series.seriesInstanceUid = uid("2", s, r);
            series.seriesNumber = r + 1;
            series.description = QStringLiteral("Series %1").arg(r);
            for (int i = 0; i < kInstancesPerSeries; ++i)
                series.instances.emplace_back(path + QStringLiteral("/missing%1.dcm").arg(i), uid("3", s, r, i));
            study.series.push_back(std::move(series));
        }
        studies.push_back(std::move(study));
    }
    database = folder.filePath(QStringLiteral("library.sqlite"));
    writeLibraryRows(database, studies);
    std::printf("library of %d instances generated in %.1f s\n",
                kLargeLibraryStudies * kSeriesPerStudy * kInstancesPerSeries, timer.elapsed() / 1000.0);
    return database;
}

// Notes the first paint of the study list's viewport once its model holds rows, in milliseconds
// of the clock.
class ListPaintWatch : public QObject {
public:
    ListPaintWatch(const QStandardItemModel* model, const QElapsedTimer& clock)
        : model(model)
        , clock(clock)
    {
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && paintedMs < 0 && model->rowCount() > 0)
            paintedMs = clock.nsecsElapsed() / 1e6;
        return false;
    }
    double paintedMs = -1.0;

private:
    const QStandardItemModel* model;
    const QElapsedTimer& clock;
};

} // namespace velmora::bench
