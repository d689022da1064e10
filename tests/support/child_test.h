#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace velmora::test {

// The arguments that run this program's child-only tests matching `filter` in a child process.
// Such tests are named DISABLED_...: a run of the whole program neither runs them nor lists them
// as skipped, and only a parent that asks for them by name starts them.
inline QStringList childTestArguments(const QString& filter)
{
    return {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=") + filter};
}

// How a child run of this program ended.
struct ChildRun {
    bool ended = false; // else killed after the time given
    QProcess::ExitStatus status = QProcess::NormalExit;
    int exitCode = 0;
    QByteArray output; // standard output and error together
};

// Runs this program's child-only tests matching `filter` in a child process whose environment
// has `variable` set to `value`, for at most timeoutMs; a child still running then is killed.
inline ChildRun runChildTests(const QString& filter, const char* variable, const QString& value, int timeoutMs)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(variable), value);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), childTestArguments(filter));
    ChildRun run;
    run.ended = child.waitForFinished(timeoutMs);
    run.output = child.readAll();
    if (!run.ended) {
        child.kill();
        child.waitForFinished();
    }
    run.status = child.exitStatus();
    run.exitCode = child.exitCode();
    return run;
}

} // namespace velmora::test
