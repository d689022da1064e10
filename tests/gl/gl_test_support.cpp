/*
 * Shows and grabs real windows, and tests restarts by running this same executable again as a
 * child. runChildTestInPhases passes a folder and a phase number through environment variables; in
 * the child, runChildPhase reads them back and runs the matching function. Phases run one after
 * another on the same folder, so a later one finds what an earlier one left on disk.
 * runProgramInProfile starts the application on such a folder and changes process-wide settings
 * without restoring them.
 */
#include "gl_test_support.h"
#include "app/application_launcher.h"
#include "services/standalone/standalone_dicom_database.h"
#include "support/child_test.h"
#include "support/future_wait.h"
#include "support/recording_http_server.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>

namespace velmora::test::gl {

bool showAndWait(QWidget& widget)
{
    widget.show();
    if (!QTest::qWaitForWindowExposed(&widget, velmora::test::kShortestStateDeadlineMs))
        return false;
    // Let the first paint and any queued renders run.
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
    return true;
}

QImage grabFromScreen(QWidget& window, const std::function<bool(const QImage&)>& accept, int attempts)
{
    const QDeadlineTimer deadline = stateDeadline(kShortestStateDeadlineMs);
    QImage image;
    // Both limits must be used up before the loop gives up. With 5 attempts the waits are 50, 150,
    // 250, 350 and 450 ms, 1.25 s in all; further rounds wait 500 ms each. The caller has to check
    // the returned image itself, since it may be one that `accept` refused.
    for (int attempt = 0; attempt < attempts || !deadline.hasExpired(); ++attempt) {
        window.raise();
        window.update();
        QTest::qWait(std::min(50 + 100 * attempt, 500));
        image = window.screen()->grabWindow(window.winId()).toImage();
        if (accept(image))
            break;
    }
    return image;
}

void runChildPhase(const char* folderVariable, const char* phaseVariable,
                   const QList<std::function<void(const QString&)>>& runs)
{
    const QString folder = qEnvironmentVariable(folderVariable);
    ASSERT_FALSE(folder.isEmpty());
    // A missing or non-numeric variable reads as 0, which the range check below turns down. Phases
    // count from 1, so phase 1 runs the entry at index 0.
    const int phase = qEnvironmentVariableIntValue(phaseVariable);
    ASSERT_TRUE(phase >= 1 && phase <= runs.size()) << "unknown phase " << phase;
    runs.at(phase - 1)(folder);
}

namespace {

// The stack of every thread of a running process, through gdb; a line saying why when there are none.
QString threadStacksOf(qint64 pid)
{
    if (pid <= 0 || QStandardPaths::findExecutable(QStringLiteral("gdb")).isEmpty())
        return QStringLiteral("(no stacks: gdb is not installed)");
    QProcess gdb;
    gdb.setProcessChannelMode(QProcess::MergedChannels);
    // -batch makes gdb leave after its one command, and "bt 25" keeps the innermost 25 frames of
    // each thread.
    gdb.start(QStringLiteral("gdb"), {QStringLiteral("-p"), QString::number(pid), QStringLiteral("-batch"),
                                      QStringLiteral("-ex"), QStringLiteral("thread apply all bt 25")});
    // When gdb is killed after two minutes, whatever it had printed by then is still read below.
    if (!gdb.waitForFinished(120000)) {
        gdb.kill();
        gdb.waitForFinished(5000);
    }
    // Only the frames: gdb's notes on loaded symbols say nothing here.
    QStringList frames;
    for (const QByteArray& line : gdb.readAll().split('\n'))
        if (line.startsWith('#') || line.startsWith("Thread "))
            frames.append(QString::fromLocal8Bit(line.left(220)));
    return frames.join(u'\n');
}

} // namespace

void runChildTestInPhases(const QString& childTest, const char* folderVariable, const char* phaseVariable,
                          const QString& folder, const QList<int>& phases)
{
    for (int phase : phases) {
        SCOPED_TRACE(phase);
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(folderVariable), folder);
        env.insert(QString::fromLatin1(phaseVariable), QString::number(phase));
        env.remove(QStringLiteral("VELMORA_TEST_SHARD_COUNT"));
        env.remove(QStringLiteral("VELMORA_TEST_SHARD_INDEX"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QCoreApplication::applicationFilePath(), velmora::test::childTestArguments(childTest));
        // The stacks must be taken before the kill, while the child's threads still exist.
        if (!process.waitForFinished(300000)) {
            // A child that never ends is stuck somewhere: where each of its threads waits says why.
            ADD_FAILURE() << "the child of phase " << phase << " did not end in 300 s\n"
                          << threadStacksOf(process.processId()).toStdString() << "\nits output:\n"
                          << process.readAll().right(6000).toStdString();
            process.kill();
            process.waitForFinished(10000);
            return;
        }
        const QByteArray output = process.readAll();
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0) << output.right(6000).toStdString();
        // Exit code 0 is not enough: gtest also returns it when the filter matches no test, and
        // then reports 0 tests passed.
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.right(6000).toStdString();
        // HasFailure covers the whole current test, so a failure recorded before this call also
        // stops the runs after the first phase.
        if (::testing::Test::HasFailure())
            return;
    }
}

void runProgramInProfile(const QString& folder, const std::function<void()>& work)
{
    qputenv("HOME", QDir(folder).filePath(QStringLiteral("home")).toUtf8());
    QDir().mkpath(QDir(folder).filePath(QStringLiteral("home")));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QDir(folder).filePath(QStringLiteral("settings")));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QDir(folder).filePath(QStringLiteral("settings")));
    app::setUpApplication(*qApp);
    // Declared before the launcher and on the stack, so the endpoint answers until the launcher's
    // run has returned and the launcher is destroyed. Each request gets status 200 and an empty
    // JSON object.
    velmora::test::RecordingHttpServer server(
        [](const velmora::test::RecordedHttpRequest&) { return velmora::test::HttpAnswer::reply(200, "{}"); });
    ASSERT_TRUE(server.listen());
    QSettings().setValue(QStringLiteral("analytics/mixpanelTrackUrl"), server.baseUrl() + QStringLiteral("/track"));
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(
        QDir(folder).filePath(QStringLiteral("library.sqlite")));

    // Queued before the launcher queues launch(): the inner timer runs after it. The inner one is
    // a real timer, not a posted call: `work` turns the event loop itself, and events posted
    // while a posted call runs (the library read's finish) wait for that call to end.
    QTimer::singleShot(0, qApp, [work] { QTimer::singleShot(1, qApp, work); });
    app::StandaloneApplicationLauncher launcher;
    EXPECT_EQ(launcher.run(*qApp), 0);
}

} // namespace velmora::test::gl
