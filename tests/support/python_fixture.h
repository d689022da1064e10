#pragma once

// The python scripts beside this header that write test files at test time (Debian's python3 with
// pydicom, and what each script names), run the one way.

#include "support/test_paths.h"

#include <QByteArray>
#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmora::test {

// Runs tests/support/<script> on the folder (made first), with more arguments after it; its
// standard output, or nothing with the reason (the script's standard error) in *error. -B: no
// byte code lands in the source tree for the helper modules the scripts import.
inline std::optional<QByteArray> runPythonFixture(const QString& script, const QString& folder, QString* error,
                                                  const QStringList& more = {}, int timeoutMs = 120000)
{
    QDir().mkpath(folder);
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 QStringList{QStringLiteral("-B"), sourceDir() + QStringLiteral("/tests/support/") + script, folder}
                     + more);
    if (!python.waitForFinished(timeoutMs) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        *error = QString::fromLocal8Bit(python.readAllStandardError());
        return std::nullopt;
    }
    return python.readAllStandardOutput();
}

} // namespace velmora::test
