#pragma once

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <gtest/gtest.h>

#include <utility>

namespace velmora::test::gl {

// The built program as a child with its own settings, data and cache folders; its standard
// output is kept for the caller, its errors go to the test's. Ended by its process id.
class ChildProgram {
public:
    explicit ChildProgram(const QString& profileRoot, const QList<std::pair<QString, QString>>& extraEnvironment = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("QT_QPA_PLATFORMTHEME"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), profileRoot + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), profileRoot + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), profileRoot + QStringLiteral("/cache"));
        env.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
        for (const auto& [name, value] : extraEnvironment)
            env.insert(name, value);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/../app/velmora"), {});
    }
    ~ChildProgram()
    {
        if (process.state() != QProcess::NotRunning) {
            const qint64 pid = process.processId();
            process.terminate(); // SIGTERM to that process id
            if (!process.waitForFinished(30000))
                process.kill();
            EXPECT_GT(pid, 0);
        }
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool started() { return process.waitForStarted(30000); }

    QProcess process;
};

} // namespace velmora::test::gl
