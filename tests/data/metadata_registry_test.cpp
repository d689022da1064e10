/*
 * Exercises the metadata registry's query rules: which provider is asked, in what order, and what
 * comes back when providers decline, throw, answer with another record type or try to register
 * from inside a query. Most tests build a registry of their own, add providers that write their
 * name or key to a local list, run queries, then compare both the answer and that list. The list
 * matters as much as the answer, since it shows which providers were left alone. One test instead
 * checks the fixed order of the record variant and its keys, and the last runs queries on pool
 * threads during registrations.
 */
#include "data/dicom/metadata/metadata_registry.h"

#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QThread>
#include <QtConcurrent/QtConcurrent>

#include <atomic>
#include <stdexcept>

using namespace data::dicom;

namespace {

// Each registry here is a fresh one: its default data-set providers decline the "test:" ids.
const QString kId = QStringLiteral("test:image/1");

// Builds a provider that ignores key and id, logs its name and returns the same answer on each
// call. The default empty answer means it declines. The log is captured by reference, so it must
// outlive every query that can reach the provider, while name and answer are copied into the
// lambda.
MetaDataProvider recording(QStringList& log, const QString& name, std::optional<ModuleMetadata> answer = {})
{
    return [&log, name, answer](const QString&, const QString&) {
        log.append(name);
        return answer;
    };
}

ModuleMetadata patientNamed(const QString& name)
{
    PatientModuleMetadata patient;
    patient.patientName = name;
    return patient;
}

// Flattens an answer to a string so one comparison covers all outcomes: no answer, a record of
// another type, or a patient record. A patient record without a name gives an empty string, which
// differs from both markers.
QString patientNameOf(const std::optional<ModuleMetadata>& answer)
{
    if (!answer)
        return QStringLiteral("<none>");
    const auto* patient = std::get_if<PatientModuleMetadata>(&*answer);
    return patient ? patient->patientName.value_or(QString()) : QStringLiteral("<other record>");
}

} // namespace

TEST(MetadataModules, VariantOrderAndKeysFollowTheFixedTable)
{
    const char* expected[] = {
        "multiframeModule", "generalStudyModule", "generalSeriesModule", "generalImageModule",
        "patientModule", "patientStudyModule", "nmMultiframeGeometryModule", "imagePlaneModule",
        "imagePixelModule", "voiLutModule", "modalityLutModule", "sopCommonModule",
        "petIsotopeModule", "overlayPlaneModule", "petSeriesModule", "petImageModule",
        "scalingModule", "cineModule", "imageUrlModule", "transferSyntax", "instance"};
    // An assertion that ends the test, because the loop below indexes both tables with the same
    // counter and would run past the shorter one.
    ASSERT_EQ(std::size(expected), moduleTypeKeys.size());
    for (std::size_t i = 0; i < moduleTypeKeys.size(); ++i)
        EXPECT_STREQ(expected[i], moduleTypeKeys[i]) << "index " << i;

    // Indexes count from zero in the order of the table above: multiframeModule is 0,
    // imagePlaneModule 7 and instance, the last of 21, is 20. Inserting or moving an alternative
    // shifts those after it and fails here.
    EXPECT_EQ(13u, ModuleMetadata(OverlayPlaneModuleMetadata{}).index());
    EXPECT_EQ(16u, ModuleMetadata(ScalingModuleMetadata{}).index());
    EXPECT_EQ(7u, ModuleMetadata(ImagePlaneModuleMetadata{}).index());
    EXPECT_EQ(20u, ModuleMetadata(InstanceModuleMetadata{}).index());
    EXPECT_STREQ("imagePlaneModule", moduleTypeKey<ImagePlaneModuleMetadata>());
    EXPECT_STREQ("transferSyntax", moduleTypeKey<TransferSyntaxMetadata>());
}

TEST(MetaDataRegistry, EmptyKeyOrIdAsksNoProvider)
{
    MetaData registry;
    QStringList log;
    registry.addProvider(recording(log, "p", patientNamed("x")), 1);

    EXPECT_FALSE(registry.get(QString(), kId));
    EXPECT_FALSE(registry.get(QStringLiteral("patientModule"), QString()));
    EXPECT_FALSE(registry.get<PatientModuleMetadata>(QString()));
    EXPECT_TRUE(log.isEmpty());

    // Control query: the provider does answer once both key and id are given, so the empty log
    // above comes from the early return and not from a provider that is never reached.
    EXPECT_EQ("x", patientNameOf(registry.get(QStringLiteral("patientModule"), kId)));
    EXPECT_EQ(QStringList{"p"}, log);
}

TEST(MetaDataRegistry, HigherPriorityFirstEqualPrioritiesInRegistrationOrder)
{
    MetaData registry;
    QStringList log;
    registry.addProvider(recording(log, "a5"), 5);
    registry.addProvider(recording(log, "b5"), 5);
    registry.addProvider(recording(log, "c7"), 7);
    registry.addProvider(recording(log, "d5"), 5);
    registry.addProvider(recording(log, "e-3"), -3);
    registry.addProvider(recording(log, "f7"), 7);

    // Every provider declines, so the query walks the whole list and the log holds the complete
    // order: both 7s, then the three 5s as added, then -3.
    EXPECT_FALSE(registry.get(QStringLiteral("patientModule"), kId));
    EXPECT_EQ((QStringList{"c7", "f7", "a5", "b5", "d5", "e-3"}), log);
}

TEST(MetaDataRegistry, FirstAnswerWinsAndLaterProvidersAreNotAsked)
{
    MetaData registry;
    QStringList log;
    registry.addProvider(recording(log, "low", patientNamed("low")), 1);
    registry.addProvider(recording(log, "declines"), 50);
    registry.addProvider(recording(log, "mid", patientNamed("mid")), 10);

    EXPECT_EQ("mid", patientNameOf(registry.get(QStringLiteral("patientModule"), kId)));
    // The provider at 50 declines, so the query moves on to 10, which answers; "low" at 1 is never
    // reached and leaves no entry.
    EXPECT_EQ((QStringList{"declines", "mid"}), log);

    // Registered later at a higher priority: asked first from now on.
    registry.addProvider(recording(log, "high", patientNamed("high")), 100);
    log.clear();
    EXPECT_EQ("high", patientNameOf(registry.get(QStringLiteral("patientModule"), kId)));
    EXPECT_EQ(QStringList{"high"}, log);
}

TEST(MetaDataRegistry, ProviderAboveTheDataSetProvidersAnswersWadouriIdsFirst)
{
    // The id names no file: were the "wadouri:" data-set provider asked first, it would
    // try to read the file and throw.
    MetaData registry;
    const QString id = QStringLiteral("wadouri:file:///nonexistent/velmora/none.dcm?frame=1");
    EXPECT_THROW(registry.get(QStringLiteral("patientModule"), id), std::runtime_error);

    QStringList log;
    registry.addProvider(recording(log, "front", patientNamed("front")), 10001);
    EXPECT_EQ("front", patientNameOf(registry.get(QStringLiteral("patientModule"), id)));
}

TEST(MetaDataRegistry, EmptyProviderIsIgnored)
{
    MetaData registry;
    QStringList log;
    // If this were stored, its priority would put it ahead of "only" and the query would try to
    // call an empty provider first.
    registry.addProvider(MetaDataProvider{}, 1000000);
    registry.addProvider(recording(log, "only", patientNamed("only")), 1);
    EXPECT_EQ("only", patientNameOf(registry.get(QStringLiteral("patientModule"), kId)));
}

TEST(MetaDataRegistry, ProviderExceptionReachesCallerAndReleasesTheLock)
{
    MetaData registry;
    registry.addProvider([](const QString&, const QString&) -> std::optional<ModuleMetadata> {
        throw std::runtime_error("provider failed");
    }, 5);
    EXPECT_THROW(registry.get(QStringLiteral("patientModule"), kId), std::runtime_error);

    // A lock left held would make this registration wait forever.
    QStringList log;
    auto adding = QtConcurrent::run([&] { registry.addProvider(recording(log, "after", patientNamed("ok")), 9); });
    ASSERT_TRUE(velmora::test::waitForFuture(adding, 10000));
    // The new provider at 9 is asked before the throwing one at 5, so its answer ends the query
    // and the exception does not recur.
    EXPECT_EQ("ok", patientNameOf(registry.get(QStringLiteral("patientModule"), kId)));
}

TEST(MetaDataRegistry, RegistrationFromInsideAProviderIsRefusedWithoutDeadlock)
{
    MetaData registry;
    QStringList log;
    bool registeredInside = false;
    registry.addProvider([&](const QString&, const QString&) -> std::optional<ModuleMetadata> {
        // The flag is set before the attempt, so registration is tried once only, during the first
        // query.
        if (!registeredInside) {
            registeredInside = true;
            registry.addProvider(recording(log, "nested", patientNamed("nested")), 100);
        }
        return std::nullopt;
    }, 50);

    EXPECT_FALSE(registry.get(QStringLiteral("patientModule"), kId));
    EXPECT_TRUE(registeredInside);
    // The second query shows the nested registration was dropped and not merely postponed: at
    // priority 100 it would now be asked first, answer, and write to the log.
    EXPECT_FALSE(registry.get(QStringLiteral("patientModule"), kId));
    EXPECT_TRUE(log.isEmpty());

    // Outside a query the same registration goes through.
    registry.addProvider(recording(log, "outside", patientNamed("outside")), 100);
    EXPECT_EQ("outside", patientNameOf(registry.get(QStringLiteral("patientModule"), kId)));
}

TEST(MetaDataRegistry, TypedQueryAsksWithTheRecordsKeyAndChecksTheAlternative)
{
    MetaData registry;
    QStringList keys;
    registry.addProvider([&keys](const QString& typeKey, const QString&) -> std::optional<ModuleMetadata> {
        keys.append(typeKey);
        if (typeKey == QLatin1String("imagePlaneModule")) {
            ImagePlaneModuleMetadata plane;
            plane.rows = 512;
            return plane;
        }
        // A provider answering with the wrong record must not be mistaken for an answer.
        return patientNamed("wrong");
    }, 1);

    const auto plane = registry.get<ImagePlaneModuleMetadata>(kId);
    ASSERT_TRUE(plane);
    EXPECT_EQ(512.0, plane->rows.value_or(0));
    // The provider returns a patient record for this key, so the typed query yields nothing. The
    // key list below proves it was asked.
    EXPECT_FALSE(registry.get<ScalingModuleMetadata>(kId));
    EXPECT_FALSE(registry.get<OverlayPlaneModuleMetadata>(kId));
    EXPECT_EQ((QStringList{"imagePlaneModule", "scalingModule", "overlayPlaneModule"}), keys);
}

TEST(MetaDataRegistry, NoProviderKnowsTheImage)
{
    MetaData registry;
    EXPECT_FALSE(registry.get(QStringLiteral("imagePlaneModule"), kId));
    EXPECT_FALSE(registry.get<ImagePlaneModuleMetadata>(kId));
    // An unknown key gives an empty result, not an exception.
    EXPECT_FALSE(registry.get(QStringLiteral("noSuchModule"), kId));
}

TEST(MetaDataRegistry, QueriesRunInParallelWithRegistrations)
{
    MetaData registry;
    std::atomic<int> calls{0};
    registry.addProvider([&calls](const QString&, const QString& imageId) -> std::optional<ModuleMetadata> {
        ++calls;
        return patientNamed(imageId);
    }, 1);

    std::atomic<bool> wrong{false};
    QList<QFuture<void>> readers;
    for (int t = 0; t < 4; ++t) {
        readers.append(QtConcurrent::run([&registry, &wrong, t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread and step has its own id, which the provider echoes as the patient
                // name, so an answer mixed up between threads shows as a mismatch.
                const QString id = QStringLiteral("test:%1/%2").arg(t).arg(i);
                if (patientNameOf(registry.get(QStringLiteral("patientModule"), id)) != id)
                    wrong = true;
            }
        }));
    }
    // Priorities run from 0 down to -49, all below the answering provider's 1, so it stays first
    // however the threads interleave. That makes the count exact: 4 readers times 200 queries is
    // 800 calls.
    for (int i = 0; i < 50; ++i)
        registry.addProvider([](const QString&, const QString&) { return std::optional<ModuleMetadata>{}; }, -i);
    // The readers hold references to the registry and the flag, so they must finish before the
    // results are read and these locals go away.
    for (auto& reader : readers)
        reader.waitForFinished();

    EXPECT_FALSE(wrong);
    EXPECT_EQ(800, calls.load());
}
