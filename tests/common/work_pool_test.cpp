#include "common/utils/work_pool.h"
#include "support/child_test.h"
#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSemaphore>
#include <QThreadPool>

#include <cstdio>

namespace {

const char* const kChildVariable = "VELMORA_WORK_POOL_EXIT_CHILD";

QSemaphore& gate()
{
    static QSemaphore semaphore;
    return semaphore;
}

} // namespace

// Work still on the pool when the program ends finishes while the application object is still
// there, as Qt has it for its own global pool: a task that reports to the application's objects
// never runs on after they are gone. The child's task is let go only while the application is
// being destroyed, and says whether the application was still there when it ended.
TEST(WorkPool, WorkStillRunningAtTheEndFinishesBeforeTheApplicationGoes)
{
    if (qEnvironmentVariableIsSet(kChildVariable))
        GTEST_SKIP() << "this is the child";
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), velmora::test::childTestArguments(QStringLiteral("WorkPoolExitChild.*")));
    const bool ended = child.waitForFinished(velmora::test::kShortestStateDeadlineMs);
    const QByteArray output = child.readAll();
    if (!ended)
        child.kill();
    ASSERT_TRUE(ended) << "the program did not end\n" << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << output.toStdString();
    EXPECT_TRUE(output.contains("the task ended with the application still there"))
        << output.toStdString();
}

TEST(WorkPoolExitChild, DISABLED_LeavesATaskOnThePool)
{
    if (!qEnvironmentVariableIsSet(kChildVariable))
        GTEST_SKIP() << "runs in a child process";
    common::utils::workPool()->start([] {
        gate().acquire();
        std::fprintf(stderr, "%s\n",
                     QCoreApplication::instance() ? "the task ended with the application still there"
                                                  : "the task ended after the application");
        std::fflush(stderr);
    });
    // Post routines run from the application's destructor, the latest first: this one lets the
    // task go before the pool's own routine (added when the pool was made) waits for it.
    qAddPostRoutine([] { gate().release(); });
}
