#include "common/utils/pool_tasks.h"
#include "common/utils/work_pool.h"
#include "support/child_test.h"
#include "support/future_wait.h"
#include "support/held_pool_thread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFuture>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPromise>
#include <QStringList>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Not a std::runtime_error, and not a QException: QtConcurrent::run would hand it on wrapped in
// QUnhandledException, a continuation as it is.
struct StepError : std::exception {
    const char* what() const noexcept override { return "step failed"; }
};

std::atomic<int> liveTokens{0};

// Held by each step's function: counts what is still kept alive.
struct Token {
    Token() { ++liveTokens; }
    Token(const Token&) { ++liveTokens; }
    ~Token() { --liveTokens; }
};

enum class ParentEnd { Result, Fails, Cancelled, Dropped, FinishedTwice, StepFails };

const char* nameOf(ParentEnd end)
{
    switch (end) {
    case ParentEnd::Result: return "result";
    case ParentEnd::Fails: return "parent fails";
    case ParentEnd::Cancelled: return "parent cancelled";
    case ParentEnd::Dropped: return "parent's promise dropped";
    case ParentEnd::FinishedTwice: return "parent finished twice";
    case ParentEnd::StepFails: return "step fails";
    }
    return "?";
}

void endParent(QPromise<int>& parent, ParentEnd end, int value)
{
    switch (end) {
    case ParentEnd::Result:
    case ParentEnd::FinishedTwice:
    case ParentEnd::StepFails:
        parent.addResult(end == ParentEnd::StepFails ? -value - 1 : value);
        parent.finish();
        break;
    case ParentEnd::Fails:
        parent.setException(std::make_exception_ptr(StepError()));
        parent.finish();
        break;
    case ParentEnd::Cancelled:
        parent.future().cancel();
        parent.finish();
        break;
    case ParentEnd::Dropped:
        break; // the promise's end cancels it
    }
}

// Keeps every thread of the work pool busy for a moment, so steps queue behind other work.
void occupyPool()
{
    for (int i = 0; i < common::utils::workPool()->maxThreadCount(); ++i)
        common::utils::workPool()->start([] {
            volatile unsigned sum = 0;
            for (unsigned k = 0; k < 20000; ++k)
                sum = sum + k;
        });
}

using common::utils::poolTasks::failureOf;

bool isStepError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const StepError&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// Each parent ends on another thread while the step is attached to it, with the work pool busy:
// every step ends exactly once with its parent's outcome. A parent finished again after the step
// was attached (what a finish racing the attachment amounts to in Qt 6.4) does not run it twice.
TEST(PoolTasks, EveryStepEndsOnceWithItsParentsOutcomeWhileParentsEndOnOtherThreads)
{
    const std::vector<ParentEnd> ends = {ParentEnd::Result,    ParentEnd::Fails,         ParentEnd::Cancelled,
                                         ParentEnd::Dropped,   ParentEnd::FinishedTwice, ParentEnd::StepFails};
    constexpr int kRounds = 300;
    QThreadPool producers;
    producers.setMaxThreadCount(2);
    std::atomic<int> calls{0};
    struct Case {
        ParentEnd end;
        int value;
        QFuture<int> step;
    };
    std::vector<Case> cases;
    {
        const Token token;
        for (int round = 0; round < kRounds; ++round) {
            if (round % 10 == 0)
                occupyPool();
            for (const ParentEnd end : ends) {
                const int value = round * 10 + int(end);
                auto parent = std::make_shared<QPromise<int>>();
                parent->start();
                const QFuture<int> parentFuture = parent->future();
                auto step = [token, &calls](int v) {
                    ++calls;
                    if (v < 0)
                        throw StepError();
                    return v * 2;
                };
                if (end == ParentEnd::FinishedTwice) {
                    endParent(*parent, end, value);
                    cases.push_back({end, value, common::utils::thenOnPool(parentFuture, step)});
                    parent->finish();
                    continue;
                }
                // The parent ends on a producer thread, racing the attachment here.
                producers.start([parent = std::move(parent), end, value]() mutable {
                    endParent(*parent, end, value);
                    parent.reset();
                });
                cases.push_back({end, value, common::utils::thenOnPool(parentFuture, step)});
            }
        }
    }
    ASSERT_TRUE(velmora::test::waitUntilWithoutEvents([&] {
        for (const Case& c : cases)
            if (!c.step.isFinished())
                return false;
        return true;
    })) << "a step never ended";

    int expectedCalls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.end)) + ", value " + std::to_string(c.value));
        const std::exception_ptr failure = failureOf(c.step);
        switch (c.end) {
        case ParentEnd::Result:
        case ParentEnd::FinishedTwice:
            ++expectedCalls;
            ASSERT_FALSE(failure);
            ASSERT_EQ(c.step.resultCount(), 1);
            EXPECT_EQ(c.step.result(), c.value * 2);
            break;
        case ParentEnd::Fails:
        case ParentEnd::StepFails:
            expectedCalls += c.end == ParentEnd::StepFails;
            ASSERT_TRUE(failure);
            EXPECT_TRUE(isStepError(failure)) << "the failure reached the caller as another exception";
            break;
        case ParentEnd::Cancelled:
        case ParentEnd::Dropped:
            EXPECT_FALSE(failure);
            EXPECT_TRUE(c.step.isCanceled());
            EXPECT_EQ(c.step.resultCount(), 0);
            break;
        }
    }
    common::utils::workPool()->waitForDone();
    EXPECT_EQ(calls.load(), expectedCalls) << "a step ran other than once per parent with a result";
    cases.clear();
    EXPECT_TRUE(velmora::test::waitUntilWithoutEvents([] { return liveTokens.load() == 0; }))
        << liveTokens.load() << " copies of the steps' functions were never released";
}

// Work with its inputs at hand: the result, or the function's own exception, many at once.
TEST(PoolTasks, RunOnPoolGivesEachResultOrTheFunctionsOwnException)
{
    constexpr int kTasks = 500;
    std::vector<QFuture<int>> tasks;
    occupyPool();
    for (int i = 0; i < kTasks; ++i)
        tasks.push_back(common::utils::runOnPool(
            [](int value, const std::string& text) {
                if (value % 3 == 0)
                    throw StepError();
                return value + int(text.size());
            },
            i, std::string("abc")));
    for (int i = 0; i < kTasks; ++i) {
        SCOPED_TRACE(i);
        const std::exception_ptr failure = failureOf(tasks[i]);
        if (i % 3 == 0) {
            ASSERT_TRUE(failure);
            EXPECT_TRUE(isStepError(failure));
        } else {
            ASSERT_FALSE(failure);
            ASSERT_EQ(tasks[i].resultCount(), 1);
            EXPECT_EQ(tasks[i].result(), i + 3);
        }
    }
}

// Waiting for the pool's steps covers the hop from an ended parent to the pool, and steps chained
// on steps, with no event turned on this thread.
TEST(PoolTasks, WaitingForPoolStepsSeesEveryStepOfAnEndedParentDone)
{
    constexpr int kParents = 200;
    std::vector<std::shared_ptr<QPromise<int>>> parents;
    std::vector<QFuture<int>> lastSteps;
    for (int i = 0; i < kParents; ++i) {
        auto parent = std::make_shared<QPromise<int>>();
        parent->start();
        const QFuture<int> first = common::utils::thenOnPool(parent->future(), [](int v) { return v + 1; });
        lastSteps.push_back(common::utils::thenOnPool(first, [](int v) { return v * 2; }));
        parents.push_back(std::move(parent));
    }
    for (int i = 0; i < kParents; ++i) {
        parents[i]->addResult(i);
        parents[i]->finish();
    }
    ASSERT_TRUE(common::utils::waitForPoolSteps(velmora::test::kShortestStateDeadlineMs));
    for (int i = 0; i < kParents; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(lastSteps[i].isFinished());
        EXPECT_EQ(lastSteps[i].result(), (i + 1) * 2);
    }
}

// A step queues at the priority it is given: one someone waits for passes the tasks already waiting
// at a lower one, and a plain step waits behind them, as before.
TEST(PoolTasks, AStepQueuesOnThePoolAtThePriorityGiven)
{
    QThreadPool* pool = common::utils::workPool();
    velmora::test::HeldPoolThread held(pool);
    QMutex orderMutex;
    QStringList order;
    const auto record = [&](const QString& what) {
        QMutexLocker locker(&orderMutex);
        order.append(what);
    };
    for (int i = 0; i < 3; ++i)
        pool->start([&record, i] { record(QStringLiteral("waiting %1").arg(i)); }, 1);
    QPromise<int> parent;
    parent.start();
    parent.addResult(7);
    parent.finish();
    const QFuture<int> plain = common::utils::thenOnPool(parent.future(), [&](int v) {
        record(QStringLiteral("plain step"));
        return v;
    });
    const QFuture<int> urgent = common::utils::thenOnPool(
        parent.future(),
        [&](int v) {
            record(QStringLiteral("urgent step"));
            return v + 1;
        },
        3);
    held.release();
    pool->waitForDone();
    EXPECT_EQ(order, (QStringList{QStringLiteral("urgent step"), QStringLiteral("waiting 0"), QStringLiteral("waiting 1"),
                                  QStringLiteral("waiting 2"), QStringLiteral("plain step")}));
    ASSERT_TRUE(urgent.isFinished());
    EXPECT_EQ(urgent.result(), 8);
    EXPECT_EQ(plain.result(), 7);
}

// All of a list of futures, ending on other threads in any order and in any way: the list arrives
// once, in the order given, when the last has ended; an empty list at once.
TEST(PoolTasks, WhenAllFinishedGivesTheFuturesInTheirOrderOnceTheLastHasEnded)
{
    EXPECT_TRUE(common::utils::whenAllFinished(QList<QFuture<int>>()).isFinished());
    constexpr int kRounds = 100;
    constexpr int kFutures = 12;
    const std::vector<ParentEnd> ends = {ParentEnd::Result, ParentEnd::Fails, ParentEnd::Cancelled, ParentEnd::Dropped};
    QThreadPool producers;
    producers.setMaxThreadCount(3);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::shared_ptr<QPromise<int>>> promises;
        QList<QFuture<int>> futures;
        for (int i = 0; i < kFutures; ++i) {
            promises.push_back(std::make_shared<QPromise<int>>());
            promises.back()->start();
            futures.append(promises.back()->future());
        }
        // One already ended before the call, the rest racing it, the last one held back.
        endParent(*promises[0], ParentEnd::Result, 0);
        const QFuture<QList<QFuture<int>>> all = common::utils::whenAllFinished(futures);
        for (int i = 1; i < kFutures - 1; ++i)
            producers.start([promise = promises[i], end = ends[(i + round) % ends.size()], i]() mutable {
                endParent(*promise, end, i);
            });
        for (int i = 1; i < kFutures - 1; ++i)
            promises[i].reset();
        ASSERT_TRUE(producers.waitForDone(velmora::test::kShortestStateDeadlineMs));
        ASSERT_TRUE(common::utils::waitForPoolSteps(velmora::test::kShortestStateDeadlineMs));
        EXPECT_FALSE(all.isFinished()) << "the list came before its last future ended";
        endParent(*promises.back(), ParentEnd::Result, kFutures - 1);
        ASSERT_TRUE(velmora::test::waitUntilWithoutEvents([&] { return all.isFinished(); }));
        ASSERT_EQ(all.resultCount(), 1);
        const QList<QFuture<int>> given = all.result();
        ASSERT_EQ(given.size(), kFutures);
        for (int i = 0; i < kFutures; ++i) {
            EXPECT_TRUE(given[i].isFinished());
            if (given[i].isCanceled()) {
                EXPECT_EQ(given[i].resultCount(), 0);
            } else {
                EXPECT_EQ(given[i].result(), i);
            }
        }
    }
}

// A step with a context runs on the context's thread; one whose context is gone first never runs.
TEST(PoolTasks, AStepWithAContextRunsOnItsThreadAndNotAfterItIsGone)
{
    auto parent = std::make_shared<QPromise<int>>();
    parent->start();
    QThread* ranOn = nullptr;
    auto kept = std::make_unique<QObject>();
    common::utils::whenFinished(parent->future(), kept.get(), [&ranOn] { ranOn = QThread::currentThread(); });
    bool ranAfterGone = false;
    auto gone = std::make_unique<QObject>();
    common::utils::whenFinished(parent->future(), gone.get(), [&ranAfterGone] { ranAfterGone = true; });
    gone.reset();
    common::utils::workPool()->start([parent] {
        parent->addResult(1);
        parent->finish();
    });
    ASSERT_TRUE(velmora::test::waitUntil([&] { return ranOn != nullptr; }));
    EXPECT_EQ(ranOn, QThread::currentThread());
    EXPECT_FALSE(ranAfterGone);
}

namespace {

const char* const kThenChildVariable = "VELMORA_QT_THEN_CHILD";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Finishes a parent, attaches a continuation in the form given, and finishes the parent again:
// the order a finish on another thread and an attachment here can take, made certain.
template <typename Attach>
void attachBetweenTwoFinishes(Attach attach)
{
    QPromise<int> parent;
    parent.start();
    parent.addResult(1);
    parent.finish();
    const QFuture<int> step = attach(parent.future());
    parent.finish();
    ASSERT_TRUE(velmora::test::waitForFuture(step));
    // A second run would be under way on the pool or queued on this thread by now.
    common::utils::workPool()->waitForDone();
    QCoreApplication::processEvents();
    std::fprintf(stderr, "no second run\n");
}

} // namespace

// Why the steps above do not use QFuture::then: in Qt 6.4 a continuation is kept after it has run,
// and the second finish runs it again with its promise moved out. Whether it runs on a pool, on a
// context's thread or where the parent finishes, starting that promise reads a null pointer.
TEST(QtContinuation, AttachedBetweenTheTwoHalvesOfAFinishItRunsTwiceAndCrashes)
{
    if (qEnvironmentVariableIsSet(kThenChildVariable))
        GTEST_SKIP() << "this is the child";
    for (const char* form : {"OnPool", "OnContext", "WhereTheParentFinishes"}) {
        SCOPED_TRACE(form);
        const velmora::test::ChildRun child =
            velmora::test::runChildTests(QStringLiteral("QtContinuationChild.DISABLED_") + form, kThenChildVariable,
                                         QStringLiteral("1"), velmora::test::kShortestStateDeadlineMs);
        const QByteArray& output = child.output;
        ASSERT_TRUE(child.ended) << output.toStdString();
        EXPECT_FALSE(output.contains("no second run")) << output.toStdString();
        EXPECT_TRUE(child.status == QProcess::CrashExit || child.exitCode != 0) << output.toStdString();
        if (kAddressSanitizer) {
            EXPECT_TRUE(output.contains("SEGV")) << output.toStdString();
            EXPECT_TRUE(output.contains("QFutureInterfaceBase::reportStarted")) << output.toStdString();
        } else {
            // No sanitizer to tell where: the signal ends it.
            EXPECT_EQ(child.status, QProcess::CrashExit) << output.toStdString();
        }
    }
}

TEST(QtContinuationChild, DISABLED_OnPool)
{
    if (!qEnvironmentVariableIsSet(kThenChildVariable))
        GTEST_SKIP() << "runs in a child process";
    attachBetweenTwoFinishes([](const QFuture<int>& parent) {
        return QFuture<int>(parent).then(common::utils::workPool(), [](int v) { return v + 1; });
    });
}

TEST(QtContinuationChild, DISABLED_OnContext)
{
    if (!qEnvironmentVariableIsSet(kThenChildVariable))
        GTEST_SKIP() << "runs in a child process";
    attachBetweenTwoFinishes([](const QFuture<int>& parent) {
        return QFuture<int>(parent).then(QCoreApplication::instance(), [](int v) { return v + 1; });
    });
}

TEST(QtContinuationChild, DISABLED_WhereTheParentFinishes)
{
    if (!qEnvironmentVariableIsSet(kThenChildVariable))
        GTEST_SKIP() << "runs in a child process";
    attachBetweenTwoFinishes([](const QFuture<int>& parent) {
        return QFuture<int>(parent).then([](int v) { return v + 1; });
    });
}

namespace {

const char* const kExitChildVariable = "VELMORA_POOL_STEPS_EXIT_CHILD";

} // namespace

// A step still waiting for its parent when the program ends never runs, and the program ends
// without hanging or crashing: the relay stops before the pool is drained.
TEST(PoolTasks, AStepStillWaitingWhenTheProgramEndsNeverRuns)
{
    if (qEnvironmentVariableIsSet(kExitChildVariable))
        GTEST_SKIP() << "this is the child";
    const velmora::test::ChildRun child =
        velmora::test::runChildTests(QStringLiteral("PoolTasksExitChild.*"), kExitChildVariable, QStringLiteral("1"),
                                     velmora::test::kShortestStateDeadlineMs);
    const QByteArray& output = child.output;
    ASSERT_TRUE(child.ended) << "the program did not end\n" << output.toStdString();
    EXPECT_EQ(child.status, QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode, 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << output.toStdString();
    EXPECT_FALSE(output.contains("the step ran")) << output.toStdString();
}

TEST(PoolTasksExitChild, DISABLED_LeavesAStepWaiting)
{
    if (!qEnvironmentVariableIsSet(kExitChildVariable))
        GTEST_SKIP() << "runs in a child process";
    // Never ended: its promise lives as long as the program.
    static auto* parent = new QPromise<int>;
    parent->start();
    const QFuture<int> step = common::utils::thenOnPool(parent->future(), [](int) {
        std::fprintf(stderr, "the step ran\n");
        return 0;
    });
    ASSERT_TRUE(common::utils::waitForPoolSteps(velmora::test::kShortestStateDeadlineMs));
    EXPECT_FALSE(step.isFinished());
}

// A step on a context's thread ends its own future there with the parent's outcome: the value fn
// makes of it, the parent's very failure, its cancel, or fn's own failure. A parent already ended
// runs fn inside the call, as Qt's continuation on the caller's thread did; one ending on the pool
// runs it on the context's thread; a context gone first cancels the future without running fn.
TEST(PoolTasks, ThenOnEndsItsFutureOnTheContextsThreadWithTheParentsOutcome)
{
    for (const ParentEnd end : {ParentEnd::Result, ParentEnd::Fails, ParentEnd::Cancelled, ParentEnd::Dropped,
                                ParentEnd::StepFails}) {
        for (const bool endedBefore : {true, false}) {
            for (const bool contextGone : {false, true}) {
                SCOPED_TRACE(std::string(nameOf(end)) + (endedBefore ? ", ended before" : ", ends on the pool") +
                             (contextGone ? ", context gone" : ""));
                auto parent = std::make_shared<QPromise<int>>();
                parent->start();
                const QFuture<int> parentFuture = parent->future();
                if (endedBefore) {
                    endParent(*parent, end, 20);
                    parent.reset();
                }
                auto context = std::make_unique<QObject>();
                QThread* ranOn = nullptr;
                int calls = 0;
                const QFuture<int> step =
                    common::utils::thenOn(parentFuture, context.get(), [&ranOn, &calls](int value) {
                        ranOn = QThread::currentThread();
                        ++calls;
                        if (value < 0)
                            throw StepError();
                        return value + 1;
                    });
                const bool ranInside = calls == 1;
                if (contextGone)
                    context.reset();
                if (!endedBefore) {
                    common::utils::workPool()->start([parent = std::exchange(parent, nullptr), end]() mutable {
                        endParent(*parent, end, 20);
                        parent.reset();
                    });
                }
                ASSERT_TRUE(velmora::test::waitUntil([&] { return step.isFinished(); }));
                const bool runs = (end == ParentEnd::Result || end == ParentEnd::StepFails) &&
                                  (!contextGone || (endedBefore && ranInside));
                EXPECT_EQ(calls, runs ? 1 : 0);
                if (runs) {
                    EXPECT_EQ(ranOn, QThread::currentThread());
                    EXPECT_EQ(ranInside, endedBefore);
                }
                if (runs && end == ParentEnd::Result) {
                    ASSERT_FALSE(step.isCanceled());
                    EXPECT_EQ(step.result(), 21);
                } else if (runs || (end == ParentEnd::Fails && (!contextGone || endedBefore))) {
                    EXPECT_TRUE(isStepError(failureOf(step)));
                } else {
                    EXPECT_TRUE(step.isCanceled());
                    EXPECT_FALSE(failureOf(step));
                }
            }
        }
    }
}

// A step taking the finished future itself runs whatever the parent's end, and what it returns
// is the future's result.
TEST(PoolTasks, ThenOnGivesAStepTakingTheFutureEveryEnd)
{
    for (const ParentEnd end : {ParentEnd::Result, ParentEnd::Fails, ParentEnd::Cancelled}) {
        SCOPED_TRACE(nameOf(end));
        QPromise<int> parent;
        parent.start();
        QObject context;
        const QFuture<QString> step = common::utils::thenOn(parent.future(), &context, [](const QFuture<int>& ended) {
            if (failureOf(ended))
                return QStringLiteral("failed");
            return ended.isCanceled() ? QStringLiteral("cancelled") : QString::number(ended.result());
        });
        common::utils::workPool()->start([&parent, end] { endParent(parent, end, 7); });
        ASSERT_TRUE(velmora::test::waitForFuture(step));
        EXPECT_EQ(step.result(), end == ParentEnd::Result      ? QStringLiteral("7")
                                 : end == ParentEnd::Fails     ? QStringLiteral("failed")
                                                               : QStringLiteral("cancelled"));
        common::utils::workPool()->waitForDone();
    }
}

// A future of a future ends as the inner one does, whichever ends last and on which thread, and
// on the context's thread when one is given; the outer one's failure or cancel passes on without
// an inner one.
TEST(PoolTasks, UnwrapFinishedEndsWithTheInnerFuturesOutcome)
{
    QObject context;
    for (const ParentEnd end : {ParentEnd::Result, ParentEnd::Fails, ParentEnd::Cancelled}) {
        for (const bool outerFails : {false, true}) {
            for (const bool innerEndedFirst : {false, true}) {
              for (QObject* const watchOn : {static_cast<QObject*>(nullptr), &context}) {
                SCOPED_TRACE(std::string(nameOf(end)) + (outerFails ? ", outer fails" : "") +
                             (innerEndedFirst ? ", inner ended first" : "") + (watchOn ? ", on a context" : ""));
                auto inner = std::make_shared<QPromise<int>>();
                inner->start();
                auto outer = std::make_shared<QPromise<QFuture<int>>>();
                outer->start();
                const QFuture<int> unwrapped = common::utils::unwrapFinished(outer->future(), watchOn);
                if (innerEndedFirst)
                    endParent(*inner, end, 5);
                common::utils::workPool()->start([outer, inner, outerFails, innerEndedFirst, end] {
                    if (outerFails)
                        outer->setException(std::make_exception_ptr(StepError()));
                    else
                        outer->addResult(inner->future());
                    outer->finish();
                    if (!innerEndedFirst)
                        endParent(*inner, end, 5);
                });
                if (watchOn) {
                    // Both ended on the pool; the rest waits for this thread's event loop.
                    common::utils::workPool()->waitForDone();
                    EXPECT_FALSE(unwrapped.isFinished());
                }
                ASSERT_TRUE(velmora::test::waitUntil([&] { return unwrapped.isFinished(); }));
                if (outerFails || end == ParentEnd::Fails) {
                    EXPECT_TRUE(isStepError(failureOf(unwrapped)));
                } else if (end == ParentEnd::Cancelled) {
                    EXPECT_TRUE(unwrapped.isCanceled());
                } else {
                    ASSERT_EQ(unwrapped.resultCount(), 1);
                    EXPECT_EQ(unwrapped.result(), 5);
                }
                common::utils::workPool()->waitForDone();
              }
            }
        }
    }
}

namespace {

// Tells when its destruction is under way: its children, a step's watcher among them, go after
// its own destructor has run.
struct DyingContext : QObject {
    std::atomic_bool* dying;
    explicit DyingContext(std::atomic_bool* flag) : dying(flag) {}
    ~DyingContext() override { *dying = true; }
};

} // namespace

// A context gone before its step ran cancels the step's future, but not inside the context's
// destruction: what follows the future on that thread would find the half-destroyed context.
TEST(PoolTasks, AContextGoneCancelsItsStepsFutureOutsideItsDestruction)
{
    for (const bool unwrapped : {false, true}) {
        SCOPED_TRACE(unwrapped ? "unwrapFinished" : "thenOn");
        QPromise<int> parent;
        parent.start();
        QPromise<QFuture<int>> outer;
        outer.start();
        std::atomic_bool dying{false};
        auto* context = new DyingContext(&dying);
        const QFuture<int> step = unwrapped ? common::utils::unwrapFinished(outer.future(), context)
                                            : common::utils::thenOn(parent.future(), context, [](int v) { return v; });
        std::atomic_bool cancelledInside{false};
        QThread* const here = QThread::currentThread();
        QFuture<int>(step).onCanceled([&cancelledInside, &dying, here] {
            cancelledInside = dying && QThread::currentThread() == here;
            return 0;
        });
        delete context;
        dying = false;
        ASSERT_TRUE(velmora::test::waitUntil([&] { return step.isFinished(); }));
        EXPECT_TRUE(step.isCanceled());
        EXPECT_FALSE(cancelledInside);
        ASSERT_TRUE(common::utils::waitForPoolSteps());
    }
}

// A failure or a cancel is told once, on the context's thread, by the handler of its kind; a
// result is not; with the context gone before the end, nothing is told.
TEST(PoolTasks, WhenFailedOrCanceledTellsHowTheFutureEndedOnItsContext)
{
    struct Case {
        const char* name;
        std::function<void(QPromise<int>&)> end;
        const char* told; // "", "canceled", "failed", "otherwise"
    };
    const Case cases[] = {
        {"result", [](QPromise<int>& p) { endParent(p, ParentEnd::Result, 3); }, ""},
        {"std::exception", [](QPromise<int>& p) { endParent(p, ParentEnd::Fails, 3); }, "failed"},
        {"other failure", [](QPromise<int>& p) { p.setException(std::make_exception_ptr(42)); p.finish(); }, "otherwise"},
        {"cancelled", [](QPromise<int>& p) { endParent(p, ParentEnd::Cancelled, 3); }, "canceled"},
        {"promise dropped", [](QPromise<int>&) {}, "canceled"},
    };
    for (const Case& c : cases) {
        for (const bool contextGone : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (contextGone ? ", context gone" : ""));
            auto parent = std::make_shared<QPromise<int>>();
            parent->start();
            auto context = std::make_unique<QObject>();
            QStringList told;
            QThread* toldOn = nullptr;
            const auto note = [&](const char* what) {
                told << QString::fromLatin1(what);
                toldOn = QThread::currentThread();
            };
            common::utils::whenFailedOrCanceled(
                parent->future(), context.get(), [&] { note("canceled"); },
                [&](const std::exception& e) {
                    EXPECT_NE(dynamic_cast<const StepError*>(&e), nullptr);
                    note("failed");
                },
                [&] { note("otherwise"); });
            if (contextGone)
                context.reset();
            QFuture<int> ended = parent->future();
            common::utils::workPool()->start([parent = std::exchange(parent, nullptr), &c]() mutable {
                c.end(*parent);
                parent.reset();
            });
            const QStringList expected =
                contextGone || !*c.told ? QStringList() : QStringList{QString::fromLatin1(c.told)};
            ASSERT_TRUE(velmora::test::waitUntil([&] { return ended.isFinished() && told.size() >= expected.size(); }));
            // The watcher's notice was posted as the future ended: these turns deliver any left.
            for (int turn = 0; turn < 3; ++turn)
                QCoreApplication::processEvents();
            EXPECT_EQ(told, expected);
            if (!told.isEmpty())
                EXPECT_EQ(toldOn, QThread::currentThread());
        }
    }
}
