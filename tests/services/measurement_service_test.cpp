// The measurement service: the statistics text against python3's json module, the event flow from
// annotations to records and rows of a real SQLite file (read back with python3's sqlite3), notes,
// deletion, records of images and the restore at start-up with its bad rows.

#include "python_runner.h"
#include "standalone_database_fixture.h"

#include "render/tools/stateManagement/annotation_events.h"
#include "render/tools/stateManagement/annotation_selection.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "services/measurement_service.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

using services::MeasurementService;
using services::standalone::StandaloneMeasurementPointRecord;
using services::standalone::StandaloneMeasurementRecord;
using standalone::services::models::MeasurementCachedStat;
using standalone::services::models::MeasurementListData;
using velmora::test::debianPython;
using velmora::test::LogCapture;
using velmora::test::PythonRun;
using velmora::test::runPythonScript;
using velmora::test::StandaloneDatabaseTest;
namespace state = render::tools::stateManagement;

namespace {

// Runs a python3 script with the given standard input; its standard output, or an empty text with
// the failure recorded in the test.
QByteArray runPython(const char* script, const QByteArray& input, const QStringList& args = {})
{
    // The function returns a value, which rules out ASSERT. The missing interpreter is recorded as
    // a failure here, and the check is then repeated to leave early.
    EXPECT_FALSE(debianPython().isEmpty()) << "python3 is needed as the independent reader";
    if (debianPython().isEmpty())
        return {};
    const PythonRun run = runPythonScript(QString::fromUtf8(script), args, input);
    EXPECT_TRUE(run.ran && run.exitCode == 0) << run.errors.toStdString();
    return run.output;
}

// Writes the number as a hexadecimal fraction, which represents a double exactly. Python's
// float.fromhex gets the same bits back, so a difference in the JSON comes from the writer and not
// from the way the number was handed over. For example, 0.1 + 0.2 stays distinct from 0.3.
QString hexDouble(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%a", value);
    return QString::fromLatin1(text);
}

// Each case is sent to Python as one line of "key value" items, Python dumps it with sorted keys
// and no spaces, and the bytes are compared with the service's text. The same text is then read
// back and written again.
TEST(MeasurementStatisticsText, WriterMatchesPythonJsonDumpsByteForByte)
{
    struct Case {
        const char* name;
        MeasurementCachedStat stat;
    };
    std::vector<Case> cases;
    {
        // Whole numbers matter here: 120 and -12 are doubles, and Python writes them as 120.0 and
        // -12.0.
        MeasurementCachedStat s;
        s.area = 84.95;
        s.areaUnit = "mm2";
        s.mean = 31.5;
        s.max = 120;
        s.min = -12;
        s.stdDev = 8.25;
        s.modalityUnit = "HU";
        cases.push_back({"region", s});
    }
    {
        MeasurementCachedStat s;
        s.length = 12.0;
        s.unit = QString::fromUtf8("µm");
        cases.push_back({"integral length, non-ASCII unit", s});
    }
    {
        // Python changes to exponent notation for very large and very small numbers, writing 1e+20
        // with a sign and 1e-05 with two exponent digits.
        MeasurementCachedStat s;
        s.length = 1e20;
        s.width = 1e-05;
        s.widthUnit = QString::fromUtf8("毫米");
        s.unit = "mm";
        cases.push_back({"exponent forms", s});
    }
    {
        // Numbers at the edges of the format: a sum that needs 17 digits, negative zero, a
        // repeating fraction, the smallest and the largest positive double, and 0.0001 beside
        // 2.5e-5, which fall on either side of the switch to exponents.
        MeasurementCachedStat s;
        s.angle = 0.1 + 0.2;
        s.diameter = -0.0;
        s.radius = 1.0 / 3.0;
        s.radiusUnit = "px";
        s.perimeter = 123456.789;
        s.mean = 5e-324;
        s.max = 1.7976931348623157e308;
        s.min = 0.0001;
        s.stdDev = 2.5e-5;
        cases.push_back({"every number", s});
    }
    {
        MeasurementCachedStat s;
        s.unit = "\"quoted\" \\ back\nline\ttab \x01";
        cases.push_back({"escapes", s});
    }

    QStringList pythonInput;
    for (const Case& c : cases) {
        QStringList items;
        // The optional tells a statistic that was not measured from one that is zero, and only set
        // ones are sent. The order of this list does not matter, since the script sorts the keys.
        const std::pair<const char*, std::optional<double>> numbers[] = {
            {"length", c.stat.length}, {"width", c.stat.width},   {"area", c.stat.area},
            {"mean", c.stat.mean},     {"max", c.stat.max},       {"min", c.stat.min},
            {"stdDev", c.stat.stdDev}, {"angle", c.stat.angle},   {"diameter", c.stat.diameter},
            {"radius", c.stat.radius}, {"perimeter", c.stat.perimeter}};
        for (const auto& [key, value] : numbers) {
            if (value)
                items.append(QStringLiteral("%1 %2").arg(QLatin1String(key), hexDouble(*value)));
        }
        const std::pair<const char*, QString> units[] = {{"unit", c.stat.unit},
                                                         {"radiusUnit", c.stat.radiusUnit},
                                                         {"widthUnit", c.stat.widthUnit},
                                                         {"areaUnit", c.stat.areaUnit},
                                                         {"modalityUnit", c.stat.modalityUnit}};
        for (const auto& [key, value] : units) {
            // Units travel as hexadecimal UTF-8 behind an "s". A space, semicolon or line break in
            // a unit therefore cannot be mistaken for a separator, and the script can tell text
            // from numbers by the first letter.
            if (!value.isEmpty())
                items.append(QStringLiteral("%1 s%2").arg(QLatin1String(key), QString::fromLatin1(value.toUtf8().toHex())));
        }
        pythonInput.append(items.join(QLatin1Char(';')));
    }
    // Output goes to the byte stream directly, so the interpreter's own choice of text encoding
    // has no part in the result.
    static const char* script = R"PY(
import sys, json
for line in sys.stdin.read().split("\n"):
    d = {}
    for item in filter(None, line.split(";")):
        key, value = item.split(" ")
        d[key] = bytes.fromhex(value[1:]).decode("utf-8") if value.startswith("s") else float.fromhex(value)
    sys.stdout.buffer.write(json.dumps(d, sort_keys=True, separators=(',', ':'), ensure_ascii=False).encode("utf-8") + b"\n")
)PY";
    const QList<QByteArray> expected = runPython(script, pythonInput.join(QLatin1Char('\n')).toUtf8()).split('\n');
    // The output ends in a line break, so splitting leaves one empty piece more than there are
    // cases. Fewer pieces than cases means the script failed, and indexing would run past the end.
    ASSERT_GE(expected.size(), qsizetype(cases.size()));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(services::cachedStatJsonText(cases[i].stat).toUtf8(), expected[qsizetype(i)]);
        // And every case reads back to what it was written from.
        const MeasurementCachedStat back = services::cachedStatFromJsonText(services::cachedStatJsonText(cases[i].stat));
        // The texts are compared because a statistic has many fields: equal texts show that each
        // field the writer puts out survived the round trip.
        EXPECT_EQ(services::cachedStatJsonText(back), services::cachedStatJsonText(cases[i].stat));
        EXPECT_EQ(back.unit, cases[i].stat.unit);
        EXPECT_EQ(back.length, cases[i].stat.length);
    }
    // One result is also written out in full, showing the sorted keys and the ".0" on whole
    // numbers without reference to Python.
    EXPECT_EQ(services::cachedStatJsonText(cases[0].stat),
              QStringLiteral(R"({"area":84.95,"areaUnit":"mm2","max":120.0,"mean":31.5,"min":-12.0,"modalityUnit":"HU","stdDev":8.25})"));
}

TEST(MeasurementStatisticsText, EmptyStatisticsAndNonFiniteNumbers)
{
    // No statistics give an empty text, not "{}".
    EXPECT_EQ(services::cachedStatJsonText(MeasurementCachedStat{}), QString());
    MeasurementCachedStat s;
    // JSON has no notation for these values. Python would write NaN and Infinity, so this case
    // cannot be part of the comparison above and is checked on its own.
    s.length = std::numeric_limits<double>::quiet_NaN();
    s.area = std::numeric_limits<double>::infinity();
    s.unit = "mm";
    const QString text = services::cachedStatJsonText(s);
    EXPECT_EQ(text, QStringLiteral(R"({"area":null,"length":null,"unit":"mm"})"));
    const MeasurementCachedStat back = services::cachedStatFromJsonText(text);
    // The null that stands for such a number reads back as "not measured", while the unit beside
    // it is kept.
    EXPECT_FALSE(back.length.has_value());
    EXPECT_FALSE(back.area.has_value());
    EXPECT_EQ(back.unit, QStringLiteral("mm"));
}

// Covers what the reader accepts from texts it did not write itself. Whatever it cannot use must
// come back as an absent value.
TEST(MeasurementStatisticsText, ReaderTable)
{
    struct Case {
        const char* text;
        std::optional<double> length;
        QString unit;
    };
    // The first twelve texts are empty, not an object at the top level, or not valid JSON as a
    // whole, so nothing is taken even where a length can be seen in them. After that, a string
    // that is a number apart from outer spaces counts as one, but "12.5mm" does not. Keys are
    // case-sensitive. A unit that is no string is kept as its JSON text, so 5 becomes "5".
    const Case cases[] = {
        {"", std::nullopt, ""},
        {"   \n\t", std::nullopt, ""},
        {"{}", std::nullopt, ""},
        {R"([{"length":1}])", std::nullopt, ""},
        {"12.5", std::nullopt, ""},
        {"null", std::nullopt, ""},
        {"true", std::nullopt, ""},
        {R"("{\"length\":1}")", std::nullopt, ""},
        {R"({"length":1)", std::nullopt, ""},
        {R"({"length":1} x)", std::nullopt, ""},
        {R"({"length":1}{})", std::nullopt, ""},
        {R"({"length":1 /* c */})", std::nullopt, ""},
        {R"(  {"length":7}  )", 7.0, ""},
        {R"({"length":"12.5"})", 12.5, ""},
        {R"({"length":" 12.5 "})", 12.5, ""},
        {R"({"length":"abc"})", std::nullopt, ""},
        {R"({"length":"12.5mm"})", std::nullopt, ""},
        {R"({"length":true})", std::nullopt, ""},
        {R"({"length":[1]})", std::nullopt, ""},
        {R"({"length":null,"unit":null})", std::nullopt, ""},
        {R"({"length":18446744073709551615})", 18446744073709551615.0, ""},
        {R"({"length":-3})", -3.0, ""},
        {R"({"Length":3,"unit":5})", std::nullopt, "5"},
        {R"({"unit":true})", std::nullopt, "true"},
        {R"({"unit":{"a":[1,2]}})", std::nullopt, R"({"a":[1,2]})"},
        {R"({"unit":"\u00b5m","other":1})", std::nullopt, QString::fromUtf8("µm")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const MeasurementCachedStat stat = services::cachedStatFromJsonText(QString::fromUtf8(c.text));
        // Two optionals are equal only if both are empty or both hold the same number, so this
        // also fails when a length turns up where none is expected.
        EXPECT_EQ(stat.length, c.length);
        EXPECT_EQ(stat.unit, c.unit);
        EXPECT_FALSE(stat.area.has_value());
    }
}

// ---- The service against a real library file ----------------------------------------------------

constexpr char kFor[] = "1.2.840.for";
constexpr char kImage1[] = "wadouri:file:///lib/ct1.dcm?frame=1";
// A second image, for tests that need measurements on different images; the resolver in SetUp
// gives it instance number 2.
constexpr char kImage2[] = "wadouri:file:///lib/ct2.dcm?frame=1";

// Runs the real service on a fresh library file. The service and the annotation state are shared
// by the whole program, so each test installs its own resolvers and callback and afterwards has to
// remove them along with its records and annotations.
class MeasurementServiceTest : public StandaloneDatabaseTest {
protected:
    void SetUp() override
    {
        // The base class prepares the library file, so it has to run before the database is
        // opened.
        StandaloneDatabaseTest::SetUp();
        ASSERT_TRUE(database().init()) << "library could not be created";
        // Annotations left by an earlier test would otherwise mix with those of this one.
        state::removeAllAnnotations();
        service().init();
        service().updateImageContextResolver([](const QString& imageId) {
            standalone::services::models::MeasurementInstanceData data;
            data.seriesNumber = 3;
            // Any image id other than the second one counts as instance 1.
            data.instanceNumber = imageId == QLatin1String(kImage2) ? 2 : 1;
            data.seriesDescription = "Axial <b>CT</b>";
            data.modality = "CT";
            return data;
        });
        service().updateImageStudySeriesResolver(
            [](const QString&) { return std::pair<QString, QString>{"1.2.study", "1.2.series"}; });
        // Keeps the latest list and counts the calls, so tests can check both what was announced
        // and how often. It captures the fixture and must be taken out before the fixture goes.
        service().updateMeasurementsChangedCallback([this](const MeasurementListData& list) {
            ++changedCount;
            lastList = list;
        });
        // Set last, so that a notification during set-up is not counted in the test.
        changedCount = 0;
    }
    void TearDown() override
    {
        // The service does its upserts on a later turn. Running them now lets their records
        // appear, so the loop below can delete them and nothing is left waiting for the next test.
        QCoreApplication::processEvents();
        service().updateMeasurementsChangedCallback(nullptr);
        for (const auto& record : service().data().records)
            service().deleteMeasurement(record.id);
        // Removes annotations that never became records, such as a segmentation contour; the turn
        // after it lets any work this causes finish while the library is still there.
        state::removeAllAnnotations();
        QCoreApplication::processEvents();
        service().updateImageContextResolver(nullptr);
        service().updateImageStudySeriesResolver(nullptr);
        // Last, because the deletions above still need the library that the base class takes away.
        StandaloneDatabaseTest::TearDown();
    }

    static MeasurementService& service() { return MeasurementService::instance(); }

    // A finished length measurement as a drawing tool would leave it. The handles differ by 30 and
    // 20, and the square root of 1300 is the 36.0555 entered as its length. Statistics are stored
    // per image under "imageId:" and the image id. Other tools are tested by passing their name,
    // with the same two handles.
    static std::shared_ptr<state::Annotation> lengthAnnotation(const QString& imageId = kImage1,
                                                                const QString& tool = "Length")
    {
        auto annotation = std::make_shared<state::Annotation>();
        annotation->toolName = tool;
        annotation->frameOfReferenceUID = kFor;
        annotation->referencedImageId = imageId;
        annotation->handlePoints = {{1.5, -2.25, 10.0}, {31.5, 17.75, 10.0}};
        annotation->cachedStats.insert(QStringLiteral("imageId:%1").arg(imageId),
                                       QVariantMap{{"length", 36.05551275463989}, {"unit", "mm"}});
        return annotation;
    }

    // What a drawing tool sends for one drag: added, modified, completed, all in one turn.
    static QString drawLength(const std::shared_ptr<state::Annotation>& annotation)
    {
        // Adding the annotation gives it its UID, which the later events and the record carry.
        const QString uid = state::addAnnotation(annotation, kFor);
        state::triggerAnnotationModified(annotation, QString());
        state::triggerAnnotationCompleted(annotation, QString());
        return uid;
    }

    // The measurement rows and their points, read by python3's sqlite3 module.
    QJsonArray pythonRows() const
    {
        // A separate process reads the file, so it sees only what has really been written. Column
        // names come from the query's description, which makes any extra column show up too.
        // Points are sorted by rowid, the order in which they were inserted, so that order can be
        // checked against their index.
        static const char* script = R"PY(
import sys, sqlite3, json
db = sqlite3.connect(sys.argv[1])
rows = []
for r in db.execute("SELECT * FROM standalone_measurements ORDER BY id"):
    names = [d[0] for d in db.execute("SELECT * FROM standalone_measurements LIMIT 0").description]
    row = dict(zip(names, r))
    row["points"] = [list(p) for p in db.execute(
        "SELECT point_index, x, y, z FROM standalone_measurement_points WHERE record_id = ? ORDER BY rowid", (row["id"],))]
    rows.append(row)
print(json.dumps(rows))
)PY";
        // If the script fails, the output is empty and so is the array; the tests then stop at
        // their check of its size.
        return QJsonDocument::fromJson(runPython(script, {}, {libraryPath()})).array();
    }

    int changedCount = 0;
    MeasurementListData lastList;
};

// One drag sends three events, and only the last may create the record. The test then follows that
// record into memory, to the callback and into the file.
TEST_F(MeasurementServiceTest, LengthBecomesOneRecordOnlyWhenTheCompletedUpsertRuns)
{
    LogCapture log;
    const QString uid = drawLength(lengthAnnotation());
    ASSERT_FALSE(uid.isEmpty());
    // No events have been processed yet, so the queued work has not run.
    EXPECT_TRUE(service().data().records.isEmpty()) << "upserts run on a later turn";
    EXPECT_EQ(changedCount, 0);
    QCoreApplication::processEvents();

    // The log text says the sync was skipped because the event was not a completion and no record
    // existed yet. It appears twice, once for the added and once for the modified event.
    EXPECT_EQ(log.count(QStringLiteral("单机测量同步跳过：非完成事件且记录尚不存在")), 2);
    const MeasurementListData list = service().data();
    ASSERT_EQ(list.records.size(), 1);
    const auto& record = list.records.first();
    EXPECT_EQ(record.id, uid);
    EXPECT_EQ(record.annotationData.toolName, QStringLiteral("Length"));
    EXPECT_EQ(record.annotationData.frameOfReferenceUID, QLatin1String(kFor));
    // Asserted because points[1] is read on the next line.
    ASSERT_EQ(record.annotationData.points.size(), 2);
    EXPECT_DOUBLE_EQ(record.annotationData.points[1].y, 17.75);
    EXPECT_DOUBLE_EQ(*record.annotationData.cachedStat.length, 36.05551275463989);
    EXPECT_EQ(record.annotationData.cachedStat.unit, QStringLiteral("mm"));
    EXPECT_EQ(record.instanceData.seriesNumber, 3);
    // A new record carries one time in both fields.
    EXPECT_EQ(record.createdAt, record.updatedAt);
    // Three events lead to a single notification.
    EXPECT_EQ(changedCount, 1);
    EXPECT_EQ(lastList.records.size(), 1);

    const QJsonArray rows = pythonRows();
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject row = rows[0].toObject();
    EXPECT_EQ(row["id"].toString(), uid);
    EXPECT_EQ(row["tool_name"].toString(), QStringLiteral("Length"));
    EXPECT_EQ(row["study_instance_uid"].toString(), QStringLiteral("1.2.study"));
    EXPECT_EQ(row["series_instance_uid"].toString(), QStringLiteral("1.2.series"));
    EXPECT_EQ(row["referenced_image_id"].toString(), QLatin1String(kImage1));
    // The stored text is the JSON form checked above, with sorted keys.
    EXPECT_EQ(row["cached_stat_json"].toString(), QStringLiteral(R"({"length":36.05551275463989,"unit":"mm"})"));
    const QJsonArray points = row["points"].toArray();
    ASSERT_EQ(points.size(), 2);
    // Each point is its index followed by x, y and z.
    EXPECT_EQ(points[0].toArray(), (QJsonArray{0, 1.5, -2.25, 10.0}));
    EXPECT_EQ(points[1].toArray(), (QJsonArray{1, 31.5, 17.75, 10.0}));
}

TEST_F(MeasurementServiceTest, LaterEditUpdatesInPlaceKeepingPositionCreationTimeAndNote)
{
    auto first = lengthAnnotation();
    drawLength(first);
    QCoreApplication::processEvents();
    auto second = lengthAnnotation(kImage2);
    drawLength(second);
    QCoreApplication::processEvents();
    // The note is trimmed at both ends before it is stored, so "  keep me \n" becomes "keep me".
    service().updateNote(first->annotationUID, "  keep me \n");
    const auto before = service().data();
    ASSERT_EQ(before.records.size(), 2);
    // The newest record comes first, which puts the first drawing at index 1. The edit below must
    // leave it there.
    EXPECT_EQ(before.records[0].id, second->annotationUID) << "newest first";
    EXPECT_EQ(before.records[1].note, QStringLiteral("keep me"));

    // A handle drag of the older one.
    first->handlePoints[1] = {41.5, 17.75, 10.0};
    // The service takes over the statistic and does not measure again: these handles lie about
    // 44.72 apart, yet the record must say 44.0.
    first->cachedStats[QStringLiteral("imageId:%1").arg(kImage1)] = QVariantMap{{"length", 44.0}, {"unit", "mm"}};
    state::triggerAnnotationModified(first, QString());
    state::triggerAnnotationCompleted(first, QString());
    QCoreApplication::processEvents();

    const auto after = service().data();
    ASSERT_EQ(after.records.size(), 2);
    EXPECT_EQ(after.records[1].id, first->annotationUID);
    // Only the creation time is compared; the edit is free to move the time of the last change.
    EXPECT_EQ(after.records[1].createdAt, before.records[1].createdAt);
    EXPECT_EQ(after.records[1].note, QStringLiteral("keep me"));
    EXPECT_EQ(*after.records[1].annotationData.cachedStat.length, 44.0);
    const QJsonArray rows = pythonRows();
    ASSERT_EQ(rows.size(), 2);
    // The script sorts by id, not by age, so the row has to be found by its UID.
    for (const auto& value : rows) {
        const QJsonObject row = value.toObject();
        if (row["id"].toString() != first->annotationUID)
            continue;
        EXPECT_EQ(row["note"].toString(), QStringLiteral("keep me"));
        EXPECT_EQ(row["cached_stat_json"].toString(), QStringLiteral(R"({"length":44.0,"unit":"mm"})"));
        EXPECT_EQ(row["points"].toArray()[1].toArray(), (QJsonArray{1, 41.5, 17.75, 10.0}));
    }
}

TEST_F(MeasurementServiceTest, RemovalDeletesRecordRowAndPoints)
{
    auto annotation = lengthAnnotation();
    drawLength(annotation);
    QCoreApplication::processEvents();
    // Makes sure there is something to delete, since the zero counts below would otherwise prove
    // nothing.
    ASSERT_EQ(rowCount("standalone_measurement_points"), 2);
    const int changedBefore = changedCount;
    LogCapture log;
    state::removeAnnotation(annotation->annotationUID);
    // No events are processed in between: unlike an upsert, a removal takes effect at once in
    // memory, in the callback and in the file.
    EXPECT_TRUE(service().data().records.isEmpty());
    EXPECT_EQ(changedCount, changedBefore + 1);
    EXPECT_EQ(rowCount("standalone_measurements"), 0);
    EXPECT_EQ(rowCount("standalone_measurement_points"), 0);
    // The log text says that the stored measurement record was deleted.
    EXPECT_TRUE(log.contains(QStringLiteral("单机测量记录已删除持久化")));
}

// The upserts of the drawing are still queued when the annotation goes. When they run, they must
// not bring it back as a record.
TEST_F(MeasurementServiceTest, AnnotationRemovedInTheSameTurnNeverBecomesARecord)
{
    auto annotation = lengthAnnotation();
    drawLength(annotation);
    state::removeAnnotation(annotation->annotationUID);
    QCoreApplication::processEvents();
    EXPECT_TRUE(service().data().records.isEmpty());
    EXPECT_EQ(rowCount("standalone_measurements"), 0);
}

TEST_F(MeasurementServiceTest, SegmentationContourNeverBecomesARecord)
{
    LogCapture log;
    // Only the tool name differs from an ordinary measurement, so the name alone decides that it
    // is left out.
    auto contour = lengthAnnotation(kImage1, "SplineContourSegmentationTool");
    drawLength(contour);
    QCoreApplication::processEvents();
    EXPECT_TRUE(service().data().records.isEmpty());
    EXPECT_EQ(rowCount("standalone_measurements"), 0);
    // The log text says the annotation is invalid or not from a measurement tool. It is written
    // once for each of the three events.
    EXPECT_EQ(log.count(QStringLiteral("单机测量同步跳过：annotation 无效或不是测量工具")), 3);
}

TEST_F(MeasurementServiceTest, NotesSelectionAndDeletionOfUnknownIds)
{
    auto annotation = lengthAnnotation();
    drawLength(annotation);
    QCoreApplication::processEvents();
    const QString id = annotation->annotationUID;
    const int changedBefore = changedCount;
    // Unknown ids must be ignored quietly: a notification here would make the list refresh without
    // a change.
    service().updateNote("no-such-id", "x");
    service().deleteMeasurement("no-such-id");
    EXPECT_EQ(changedCount, changedBefore);

    service().updateNote(id, "\t<b>note</b>  ");
    // Outer white space goes, but the markup inside is stored as the characters that were typed.
    EXPECT_EQ(rawScalar("SELECT note FROM standalone_measurements WHERE id = ?", {id}).toString(),
              QStringLiteral("<b>note</b>"));
    // The returned record and the list sent to the callback must both show the selection.
    const auto selected = service().selectMeasurement(id);
    ASSERT_TRUE(selected.has_value());
    EXPECT_TRUE(selected->selected);
    EXPECT_TRUE(lastList.records.first().selected);
    // This time the change starts on the annotation's side, and the list must follow it.
    state::deselectAnnotation(QString());
    EXPECT_FALSE(lastList.records.first().selected);

    service().deleteMeasurement(id);
    // Deleting through the service also removes the annotation, so memory, drawing and file agree
    // whichever side the deletion starts from.
    EXPECT_FALSE(state::getAnnotation(id));
    EXPECT_TRUE(service().data().records.isEmpty());
    EXPECT_EQ(rowCount("standalone_measurements"), 0);
}

TEST_F(MeasurementServiceTest, RecordsOfImagesListInMemoryIdsFirstThenStoredOnes)
{
    auto annotation = lengthAnnotation(kImage1);
    drawLength(annotation);
    QCoreApplication::processEvents();
    // Written straight to the library without going through the service, so it exists in the file
    // but not in memory.
    StandaloneMeasurementRecord stored;
    stored.id = "stored-only";
    stored.referencedImageId = kImage2;
    stored.toolName = "Angle";
    stored.createdAt = stored.updatedAt = QDateTime::currentDateTime();
    stored.points = {{0, 1, 2, 3}, {1, 4, 5, 6}, {2, 7, 8, 9}};
    ASSERT_TRUE(database().upsertMeasurement(stored));

    // The drawn measurement is both in memory and in the file but is listed once. The empty image
    // id adds nothing.
    EXPECT_EQ(service().measurementRecordIdsForImageIds({kImage1, kImage2, QString()}),
              (QList<QString>{annotation->annotationUID, "stored-only"}));
    EXPECT_EQ(service().measurementRecordIdsForImageIds({kImage2}), (QList<QString>{"stored-only"}));
    EXPECT_TRUE(service().measurementRecordIdsForImageIds({}).isEmpty());
    // TearDown deletes what the service lists, and this row is not among it.
    database().deleteMeasurement("stored-only");
}

TEST_F(MeasurementServiceTest, UnwritableLibraryKeepsTheRecordInMemoryAndWarns)
{
    // SQLite creates a missing file but not a missing folder, so each attempt to save fails at
    // this path.
    database().setDatabasePath(dir.filePath(QStringLiteral("missing/folder/library.sqlite")));
    LogCapture log;
    // Each change that could not be stored is reported, so the program can tell the user.
    int failures = 0;
    service().updateSaveFailedCallback([&failures] { ++failures; });
    // The callback refers to a local counter. The guard removes it on each way out of the test,
    // including an ASSERT that returns early.
    const auto unhook = qScopeGuard([this] { service().updateSaveFailedCallback(nullptr); });
    auto annotation = lengthAnnotation();
    drawLength(annotation);
    QCoreApplication::processEvents();
    // The failed save does not take the measurement away from the user.
    ASSERT_EQ(service().data().records.size(), 1);
    service().updateNote(annotation->annotationUID, "typed");
    EXPECT_EQ(service().data().records.first().note, QStringLiteral("typed"));
    // One warning reports the result of saving the record with saved=false, the other that the
    // note could not be saved. Both are counted, so a repeated attempt that logs again would be
    // noticed.
    const QStringList warnings = log.warnings();
    EXPECT_TRUE(warnings.filter(QStringLiteral("单机测量持久化结果")).size() == 1 &&
                warnings.filter(QStringLiteral("saved=false")).size() == 1)
        << warnings.join('\n').toStdString();
    EXPECT_EQ(warnings.filter(QStringLiteral("单机测量备注持久化失败")).size(), 1);
    // One failure for the record and one for its note.
    EXPECT_EQ(failures, 2);
    // The path is still unusable, so the retry must report that work remains.
    EXPECT_FALSE(service().retryFailedSaves());

    // Writable again: the retry stores the record with its note, from memory.
    const QString writable = dir.filePath(QStringLiteral("library.sqlite"));
    database().setDatabasePath(writable);
    EXPECT_TRUE(service().retryFailedSaves());
    const auto stored = database().loadAllMeasurements();
    // Two failures end in one row, since the retry writes the record as it now stands, note
    // included.
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first().id, annotation->annotationUID);
    EXPECT_EQ(stored.first().note, QStringLiteral("typed"));
    EXPECT_EQ(stored.first().points.size(), annotation->handlePoints.size());

    // A removal the library refuses is told and made once it can be.
    database().setDatabasePath(dir.filePath(QStringLiteral("missing/folder/library.sqlite")));
    service().deleteMeasurement(annotation->annotationUID);
    QCoreApplication::processEvents();
    // Only an increase is asked for, so the exact number of reports for one removal is left open.
    EXPECT_GT(failures, 2);
    // The record leaves memory at once, although its row is still in the file. The service has to
    // remember the removal for the retry below.
    EXPECT_TRUE(service().data().records.isEmpty());
    database().setDatabasePath(writable);
    EXPECT_TRUE(service().retryFailedSaves());
    EXPECT_TRUE(database().loadAllMeasurements().isEmpty());
}

// ---- Restore -----------------------------------------------------------------------------------

StandaloneMeasurementRecord storedRow(const QString& id, const QString& tool, int minutesAgo,
                                      const QString& statText = R"({"length":12.5,"unit":"mm"})")
{
    // Builds a row as an earlier session would have left it. minutesAgo sets its place in the
    // newest-first order: with 0 it was created at 10:00, with 3 at 09:57.
    StandaloneMeasurementRecord row;
    row.id = id;
    row.studyInstanceUid = "1.2.study";
    row.seriesInstanceUid = "1.2.series";
    row.frameOfReferenceUid = kFor;
    row.referencedImageId = kImage1;
    row.toolName = tool;
    row.note = "note of " + id;
    row.cachedStatJson = statText;
    row.createdAt = QDateTime(QDate(2024, 5, 1), QTime(10, 0)).addSecs(-60 * minutesAgo);
    // Five seconds later than the creation time, so a restore that mixed up the two fields would
    // show.
    row.updatedAt = row.createdAt.addSecs(5);
    row.points = {{0, 1.0, 2.0, 3.0}, {1, 4.0, 5.0, 6.0}};
    return row;
}

TEST_F(MeasurementServiceTest, RestoreBringsBackGoodRowsNewestFirstAndSkipsBadOnesUntouched)
{
    // Without points there is nothing to draw, so this row must not come back.
    auto noPoints = storedRow("no-points", "Length", 1);
    noPoints.points.clear();
    auto nanPoint = storedRow("nan-point", "Length", 2);
    // Only one coordinate is not finite, and that is enough to reject the whole row.
    nanPoint.points[1].y = std::numeric_limits<double>::infinity();
    // Blank statistics on a closed contour: the closed flag has to come back without any numbers
    // beside it.
    auto splineRow = storedRow("spline", "SplineROI", 3, "  ");
    splineRow.contourClosed = true;
    auto noFrame = storedRow("no-frame", "Angle", 4, R"({"angle":45.0})");
    noFrame.frameOfReferenceUid.clear();
    // Created from 0 to 6 minutes before the base time, each at a different minute, so the
    // expected order is settled.
    const StandaloneMeasurementRecord rows[] = {
        storedRow("length-newest", "Length", 0), noPoints, nanPoint, splineRow, noFrame,
        storedRow("malformed", "Length", 5, R"({"length":1)"), storedRow("unknown-tool", "FancyTool", 6),
    };
    for (const auto& row : rows) {
        if (row.points.isEmpty()) {
            // The library refuses such rows now; an older file may hold one.
            rawExec("INSERT INTO standalone_measurements (id, referenced_image_id, tool_name, cached_stat_json, "
                    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                    {row.id, row.referencedImageId, row.toolName, row.cachedStatJson,
                     row.createdAt.toString(Qt::ISODateWithMs), row.updatedAt.toString(Qt::ISODateWithMs)});
            continue;
        }
        ASSERT_TRUE(database().upsertMeasurement(row)) << row.id.toStdString();
    }

    // Starts the count afresh, so the next check measures the restore alone.
    changedCount = 0;
    LogCapture log;
    service().restoreAllMeasurements();
    QCoreApplication::processEvents();

    // Five records come back with a single notification, not one each.
    EXPECT_EQ(changedCount, 1);
    QStringList ids;
    for (const auto& record : service().data().records)
        ids.append(record.id);
    // The two rows with unusable points are missing. A broken statistics text or an unknown tool
    // name does not keep a row out.
    EXPECT_EQ(ids, (QStringList{"length-newest", "spline", "no-frame", "malformed", "unknown-tool"}));
    // The library itself leaves out a row without points; the infinite coordinate is the service's.
    EXPECT_EQ(log.count(QStringLiteral("单机测量恢复失败：无法构造 annotation recordId=nan-point")), 1);
    // Of the seven rows, the library leaves out the one without points, which makes 6; the one
    // with the infinite coordinate is then rejected, which makes 5.
    EXPECT_TRUE(log.contains(QStringLiteral("storedCount=6 restoredCount=5")));
    EXPECT_FALSE(log.contains(QStringLiteral("单机测量持久化结果"))) << "a restore writes nothing";
    EXPECT_FALSE(log.contains(QStringLiteral("单机测量同步排队")));
    EXPECT_EQ(rowCount("standalone_measurements"), 7) << "skipped rows stay stored";
    // The rejected row keeps both of its points in the file, so a restore loses no data even where
    // it cannot use it.
    EXPECT_EQ(rowCount("standalone_measurement_points", "record_id = 'nan-point'"), 2);

    const auto restored = service().data().records;
    EXPECT_EQ(restored[0].note, QStringLiteral("note of length-newest"));
    // The stored times are taken over; a restored measurement does not count as new.
    EXPECT_EQ(restored[0].createdAt, rows[0].createdAt);
    EXPECT_EQ(restored[0].updatedAt, rows[0].updatedAt);
    EXPECT_EQ(*restored[0].annotationData.cachedStat.length, 12.5);
    EXPECT_FALSE(restored[3].annotationData.cachedStat.length.has_value()) << "malformed text gives no statistics";

    const auto length = state::getAnnotation("length-newest");
    ASSERT_TRUE(length);
    EXPECT_EQ(length->handlePoints.size(), 2);
    // The statistics return under the same "imageId:" key that a drawing tool uses.
    EXPECT_EQ(length->cachedStats.value(QStringLiteral("imageId:%1").arg(kImage1)).toMap().value("length").toDouble(), 12.5);
    // The closed flag belongs to the spline's annotation and must not appear on a length.
    EXPECT_FALSE(length->cachedStats.contains(QStringLiteral("splineClosed")));
    const auto spline = state::getAnnotation("spline");
    ASSERT_TRUE(spline);
    EXPECT_TRUE(spline->cachedStats.value(QStringLiteral("splineClosed")).toBool());
    // Blank text gives no entry at all for the image, rather than an empty one.
    EXPECT_FALSE(spline->cachedStats.contains(QStringLiteral("imageId:%1").arg(kImage1)));
    EXPECT_EQ(state::getAnnotations("Angle", QStringLiteral("imageId:%1").arg(kImage1)).size(), 1)
        << "a row without frame of reference goes into its image's group";

    // A second restore finds everything in memory.
    changedCount = 0;
    service().restoreAllMeasurements();
    EXPECT_EQ(changedCount, 0);
    EXPECT_EQ(service().data().records.size(), 5);

    // The unknown tool's record is never updated by its annotation's events.
    const auto unknown = state::getAnnotation("unknown-tool");
    ASSERT_TRUE(unknown);
    unknown->handlePoints[0] = {100, 100, 100};
    state::triggerAnnotationCompleted(unknown, QString());
    QCoreApplication::processEvents();
    EXPECT_DOUBLE_EQ(service().data().records[4].annotationData.points[0].x, 1.0);
    // The service does not list these rows, so TearDown would not remove them.
    for (const char* skipped : {"no-points", "nan-point"})
        database().deleteMeasurement(skipped);
}

// The plane a measurement was drawn on (an MPR plane across its image) is stored with it and comes
// back with it; a drawing without an image to be stored with is marked so its card can say so.
TEST_F(MeasurementServiceTest, ThePlaneDrawnOnIsKeptAndADrawingWithoutAnImageIsMarked)
{
    // The normal of a plane tilted by 15 degrees about the x axis, about (0, -0.2588, 0.9659). It
    // already has length 1, so it should come back unchanged.
    const double s15 = std::sin(15.0 * M_PI / 180.0), c15 = std::cos(15.0 * M_PI / 180.0);
    auto sagittal = lengthAnnotation();
    sagittal->viewPlaneNormal = std::array<double, 3>{1.0, 0.0, 0.0};
    auto tilted = lengthAnnotation(kImage2, "CircleROI");
    tilted->viewPlaneNormal = std::array<double, 3>{0.0, -s15, c15};
    // Has no normal, so the test can see that an unknown plane stays unknown instead of receiving
    // a default.
    auto plain = lengthAnnotation();
    LogCapture log;
    auto imageless = lengthAnnotation(QString());
    for (const auto& annotation : {sagittal, tilted, plain, imageless})
        drawLength(annotation);
    QCoreApplication::processEvents();

    // Looked up by UID, so the checks do not depend on the order of the list.
    QHash<QString, standalone::services::models::MeasurementRecord> records;
    for (const auto& record : service().data().records)
        records.insert(record.id, record);
    ASSERT_EQ(records.size(), 4);
    const auto& sagittalRecord = records.value(sagittal->annotationUID);
    ASSERT_TRUE(sagittalRecord.annotationData.planeNormal);
    EXPECT_EQ(sagittalRecord.annotationData.planeNormal->x, 1.0);
    EXPECT_FALSE(sagittalRecord.unstorable);
    EXPECT_FALSE(records.value(plain->annotationUID).annotationData.planeNormal);
    // The drawing without an image still gets a record in memory, but one marked as not storable.
    EXPECT_TRUE(records.value(imageless->annotationUID).unstorable) << "its card must say it is not kept";
    // The log text says saving was skipped because a key field was empty, and it names the record.
    EXPECT_EQ(log.count(QStringLiteral("单机测量持久化跳过：关键字段为空 recordId=%1").arg(imageless->annotationUID)), 1);
    EXPECT_TRUE(lastList.records.size() == 4 &&
                std::count_if(lastList.records.cbegin(), lastList.records.cend(),
                              [](const auto& record) { return record.unstorable; }) == 1)
        << "the panel is told at once";

    // The rows, read by python: the normal as the statistics text's key "planeNormal" beside the
    // statistics (no column of its own, which earlier builds would take for damage), absent where
    // none was known.
    QHash<QString, QJsonObject> rows;
    // Keyed by id for the same reason; the script returns rows sorted by id, and the UIDs are made
    // at run time.
    for (const QJsonValue& row : pythonRows())
        rows.insert(row["id"].toString(), row.toObject());
    ASSERT_EQ(rows.size(), 3) << "the drawing without an image has no row";
    const QJsonObject tiltedRow = rows.value(tilted->annotationUID);
    EXPECT_EQ(tiltedRow["referenced_image_id"].toString(), QLatin1String(kImage2));
    const QJsonObject tiltedStats = QJsonDocument::fromJson(tiltedRow["cached_stat_json"].toString().toUtf8()).object();
    // The numbers are compared exactly, so the normal must go through the JSON text without
    // rounding.
    EXPECT_EQ(tiltedStats["planeNormal"].toArray(), (QJsonArray{0.0, -s15, c15}));
    EXPECT_GT(tiltedStats.size(), 1) << "the statistics stay beside it: " << tiltedRow["cached_stat_json"].toString().toStdString();
    const QJsonObject plainRow = rows.value(plain->annotationUID);
    // Without a normal the text is the same as for any ordinary length, with no null entry for the
    // plane.
    EXPECT_EQ(plainRow["cached_stat_json"].toString(), QStringLiteral(R"({"length":36.05551275463989,"unit":"mm"})"));
    for (const QString& column : plainRow.keys())
        EXPECT_FALSE(column.startsWith(QLatin1String("plane_normal"))) << column.toStdString();

    // Back from the library as a restart brings them: the annotation lies in its plane again.
    // Rows another program wrote may hold a normal that is no direction: none is taken.
    auto zeroRow = storedRow("zero-normal", "Length", 1);
    // A vector of length zero points nowhere and cannot be scaled to length 1.
    zeroRow.planeNormal = std::array<double, 3>{0.0, 0.0, 0.0};
    ASSERT_TRUE(database().upsertMeasurement(zeroRow));
    auto textRow = storedRow("text-normal", "Length", 2);
    ASSERT_TRUE(database().upsertMeasurement(textRow));
    // The record type holds only numbers, so a normal containing a word has to be put into the
    // file directly.
    rawExec("UPDATE standalone_measurements SET cached_stat_json = '{\"planeNormal\":[\"left\",0,1]}' "
            "WHERE id = 'text-normal'");
    auto longRow = storedRow("long-normal", "Length", 3);
    // A usable direction with length 4. It is expected back as (0, 0, -1), scaled to length 1.
    longRow.planeNormal = std::array<double, 3>{0.0, 0.0, -4.0};
    ASSERT_TRUE(database().upsertMeasurement(longRow));
    for (const auto& annotation : {sagittal, tilted, plain, imageless}) {
        // Takes the drawings out of memory; a restore skips what is already there, so it would
        // otherwise show nothing.
        state::removeAnnotation(annotation->annotationUID);
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(service().data().records.isEmpty());
    // Removal deleted the rows; write them back as they were.
    for (const auto& [id, normal] : {std::pair{sagittal->annotationUID, std::array<double, 3>{1.0, 0.0, 0.0}},
                                     std::pair{tilted->annotationUID, std::array<double, 3>{0.0, -s15, c15}}}) {
        // The tool name and the statistics are those of a plain length even for the drawing that
        // was a circle, because only the normal is examined from here on.
        auto row = storedRow(id, "Length", 4);
        row.planeNormal = normal;
        ASSERT_TRUE(database().upsertMeasurement(row));
    }
    service().restoreAllMeasurements();
    // An empty optional means that the annotation must come back without a normal, not that it is
    // missing.
    const struct {
        QString id;
        std::optional<std::array<double, 3>> normal;
    } expected[] = {
        {sagittal->annotationUID, std::array<double, 3>{1.0, 0.0, 0.0}},
        {tilted->annotationUID, std::array<double, 3>{0.0, -s15, c15}},
        {"zero-normal", std::nullopt},
        {"text-normal", std::nullopt},
        {"long-normal", std::array<double, 3>{0.0, 0.0, -1.0}},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id.toStdString());
        const auto annotation = state::getAnnotation(e.id);
        ASSERT_TRUE(annotation);
        EXPECT_EQ(annotation->viewPlaneNormal.has_value(), e.normal.has_value());
        // Both sides are checked before they are read; a mismatch has already been reported on the
        // line above.
        if (annotation->viewPlaneNormal && e.normal) {
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR((*annotation->viewPlaneNormal)[i], (*e.normal)[i], 1e-15);
        }
        const auto list = service().data().records;
        const auto record =
            std::find_if(list.cbegin(), list.cend(), [&](const auto& r) { return r.id == e.id; });
        // The iterator is read below, so a record that is not found ends the test here.
        ASSERT_NE(record, list.cend());
        EXPECT_EQ(record->annotationData.planeNormal.has_value(), e.normal.has_value());
        // An unusable normal is dropped on its own and does not make the measurement one that
        // cannot be stored.
        EXPECT_FALSE(record->unstorable);
    }
}

} // namespace

// An arrow's note stays its note: the label is never set from it, in memory or in the library.
// Stored rows read back as they were written: an empty label stays empty whatever the note holds,
// and a label that a row holds is kept as it stands, through a later note and a later move.
TEST_F(MeasurementServiceTest, ArrowNoteStaysTheNoteAndStoredLabelsReadBackAsWritten)
{
    auto arrow = lengthAnnotation(kImage1, "ArrowAnnotate");
    // Leaves out the length statistics, so the record is only about its points, label and note.
    arrow->cachedStats.clear();
    drawLength(arrow);
    QCoreApplication::processEvents();
    const QString id = arrow->annotationUID;
    service().updateNote(id, "  Nodule 4 mm ");
    // Label and note are separate fields: typing a note must leave the label alone in the
    // annotation and in the record.
    EXPECT_TRUE(arrow->label.isEmpty());
    EXPECT_TRUE(service().data().records.first().annotationData.label.isEmpty());
    EXPECT_EQ(service().data().records.first().note, QStringLiteral("Nodule 4 mm"));
    // Fetches both columns in one value with a bar between them, so "|Nodule 4 mm" means an empty
    // label. A NULL would make the whole joined text NULL in SQL, which is why each column is
    // replaced by an empty text first.
    const QString labelAndNote =
        "SELECT ifnull(label, '') || '|' || ifnull(note, '') FROM standalone_measurements WHERE id = ?";
    EXPECT_EQ(rawScalar(labelAndNote, {id}).toString(), QStringLiteral("|Nodule 4 mm"));
    // A later move rewrites the whole row: the note stays, the label stays empty.
    arrow->handlePoints[1] = {40.0, 20.0, 10.0};
    // The completion event is enough by itself here, as the record already exists.
    state::triggerAnnotationCompleted(arrow, QString());
    QCoreApplication::processEvents();
    EXPECT_EQ(rawScalar(labelAndNote, {id}).toString(), QStringLiteral("|Nodule 4 mm"));
    // Clears the drawn arrow away, so what follows deals only with the rows written below.
    service().deleteMeasurement(id);
    QCoreApplication::processEvents();

    // Written before an arrow's label followed its note, while it did, and with a label of its own.
    auto noteOnly = storedRow("note-only", "ArrowAnnotate", 1, "");
    auto labelFromNote = storedRow("label-from-note", "ArrowAnnotate", 2, "");
    // Label and note are equal here, and both must survive as two fields; neither may be dropped
    // as a copy of the other.
    labelFromNote.label = labelFromNote.note;
    auto ownLabel = storedRow("own-label", "ArrowAnnotate", 3, "");
    ownLabel.label = "stored label";
    // A row of another tool with no label, to show that the rule is not limited to arrows.
    auto lengthRow = storedRow("length", "Length", 4);
    for (const auto& row : {noteOnly, labelFromNote, ownLabel, lengthRow})
        ASSERT_TRUE(database().upsertMeasurement(row)) << row.id.toStdString();
    service().restoreAllMeasurements();
    QCoreApplication::processEvents();
    // Each row is checked in three places: the annotation that is drawn, the service's record and
    // the file. All must still hold what was written.
    for (const auto& row : {noteOnly, labelFromNote, ownLabel, lengthRow}) {
        SCOPED_TRACE(row.id.toStdString());
        const auto annotation = state::getAnnotation(row.id);
        ASSERT_TRUE(annotation);
        // The rows with an empty label matter most here: each has a note, and that note must not
        // turn up as the label.
        EXPECT_EQ(annotation->label, row.label);
        const auto records = service().data().records;
        const auto record =
            std::find_if(records.cbegin(), records.cend(), [&](const auto& r) { return r.id == row.id; });
        ASSERT_NE(record, records.cend());
        EXPECT_EQ(record->annotationData.label, row.label);
        EXPECT_EQ(record->note, row.note);
        EXPECT_EQ(rawScalar(labelAndNote, {row.id}).toString(), row.label + "|" + row.note) << "a restore writes nothing";
    }
    // A note typed later on a labelled arrow leaves its stored label as it is.
    service().updateNote("own-label", "new note");
    // The new note may change only its own column, so the label stays the same on the drawing and,
    // in the next check, in the file.
    EXPECT_EQ(state::getAnnotation("own-label")->label, QStringLiteral("stored label"));
    EXPECT_EQ(rawScalar(labelAndNote, {QStringLiteral("own-label")}).toString(), QStringLiteral("stored label|new note"));
}
