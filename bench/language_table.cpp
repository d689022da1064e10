// The language service's start-up cost: the translation table read from the program's resources
// and parsed, once per process on the first text lookup. Measured:
// - the language service made and its first lookup (LanguageService::text), which reads the table,
//   once per process;
// - reading and parsing the table again, as many times as Google Benchmark likes.
// Goal: the first lookup under 5 ms.

#include "services/language_service.h"
#include "services/language_text_table.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include <cstdio>

namespace {

double serviceMs = -1.0;
double firstLookupMs = -1.0;

void BM_FirstLookupOfTheProcess(benchmark::State& state)
{
    for (auto _ : state) {
        if (firstLookupMs < 0.0) {
            QElapsedTimer timer;
            timer.start();
            services::LanguageService& service = services::LanguageService::instance();
            serviceMs = timer.nsecsElapsed() / 1e6;
            const QString text = service.text(QStringLiteral("top.import"));
            firstLookupMs = timer.nsecsElapsed() / 1e6 - serviceMs;
            benchmark::DoNotOptimize(text.constData());
        }
        state.SetIterationTime((serviceMs + firstLookupMs) / 1e3);
    }
    state.counters["rows"] = double(services::language_table::languageTextEntries().size());
}
BENCHMARK(BM_FirstLookupOfTheProcess)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReadAndParseTheTable(benchmark::State& state)
{
    for (auto _ : state) {
        QFile file(QStringLiteral(":/languages/texts.tsv"));
        if (!file.open(QIODevice::ReadOnly)) {
            state.SkipWithError("the table is not in the program");
            return;
        }
        QStringList problems;
        const auto rows = services::language_table::parseLanguageTextTable(file.readAll(), &problems);
        benchmark::DoNotOptimize(rows.constData());
    }
}
BENCHMARK(BM_ReadAndParseTheTable)->Unit(benchmark::kMillisecond);

struct SummaryPrinter {
    ~SummaryPrinter()
    {
        if (firstLookupMs >= 0.0)
            std::printf("\nlanguage service start-up %.2f ms: the service (settings, system languages) %.2f ms, its "
                        "first text lookup (the table read and parsed) %.2f ms; goal under 5 ms\n",
                        serviceMs + firstLookupMs, serviceMs, firstLookupMs);
    }
} summaryPrinter;

} // namespace
