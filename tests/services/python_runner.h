#pragma once

// Debian's python3 (the one with nibabel, pydicom and numpy), started once per test program and
// kept: each script runs in it as if started on its own (its arguments, standard input and
// output, exit code), while the modules it imports stay loaded for the next one. Importing
// nibabel or pydicom costs about a second of processor time a start.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace velmora::test {

// Debian's interpreter first: it is the one with python3-nibabel and python3-pydicom.
inline QString debianPython()
{
    if (QFileInfo::exists(QStringLiteral("/usr/bin/python3")))
        return QStringLiteral("/usr/bin/python3");
    return QStandardPaths::findExecutable(QStringLiteral("python3"));
}

struct PythonRun {
    bool ran = false; // false when the interpreter failed or timed out
    int exitCode = -1;
    QByteArray output; // standard output
    QByteArray errors; // standard error
};

// Runs a script file (`script` a path ending in ".py") or a script's text, with the arguments
// and standard input given.
inline PythonRun runPythonScript(const QString& script, const QStringList& args = {}, const QByteArray& input = {},
                                 int timeoutMs = 300000)
{
    static const char* const server = R"PY(
import base64, io, json, os, runpy, sys, traceback
# The answers go out on a descriptor of their own; whatever else writes to 1 lands beside errors.
answer = os.fdopen(os.dup(1), "w")
os.dup2(2, 1)
for request in sys.stdin:
    request = json.loads(request)
    out, err = io.BytesIO(), io.BytesIO()
    sys.stdout = io.TextIOWrapper(out, encoding="utf-8", write_through=True)
    sys.stderr = io.TextIOWrapper(err, encoding="utf-8", write_through=True)
    sys.stdin = io.TextIOWrapper(io.BytesIO(base64.b64decode(request["input"])), encoding="utf-8")
    sys.argv = [request["path"] or "-c"] + request["args"]
    code = 0
    try:
        if request["path"]:
            runpy.run_path(request["path"], run_name="__main__")
        else:
            exec(compile(request["code"], "<string>", "exec"), {"__name__": "__main__"})
    except SystemExit as end:
        if isinstance(end.code, int) or end.code is None:
            code = end.code or 0
        else:
            print(end.code, file=sys.stderr)
            code = 1
    except BaseException:
        traceback.print_exc()
        code = 1
    sys.stdout.flush()
    sys.stderr.flush()
    written = {"exit": code, "out": base64.b64encode(out.getvalue()).decode(),
               "err": base64.b64encode(err.getvalue()).decode()}
    sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
    answer.write(json.dumps(written) + "\n")
    answer.flush()
)PY";
    // Left to the end of the program on purpose: its input closes then, and it ends.
    static QProcess* process = nullptr;
    if (process == nullptr || process->state() != QProcess::Running) {
        delete process;
        process = new QProcess;
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(debianPython(), {QStringLiteral("-c"), QString::fromLatin1(server)});
        if (!process->waitForStarted(30000))
            return {};
    }
    const bool isFile = script.endsWith(QStringLiteral(".py"));
    const QJsonObject request{{"path", isFile ? script : QString()},
                              {"code", isFile ? QString() : script},
                              {"args", QJsonArray::fromStringList(args)},
                              {"input", QString::fromLatin1(input.toBase64())}};
    process->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    QByteArray line;
    const QDeadlineTimer deadline(timeoutMs);
    while (!line.endsWith('\n')) {
        if (process->bytesAvailable() == 0 && (deadline.hasExpired() || !process->waitForReadyRead(
                                                                            int(std::max<qint64>(1, deadline.remainingTime()))))) {
            process->kill();
            process->waitForFinished(30000);
            return {};
        }
        line += process->readLine();
    }
    const QJsonObject answer = QJsonDocument::fromJson(line).object();
    PythonRun run;
    run.ran = true;
    run.exitCode = answer.value(QStringLiteral("exit")).toInt(-1);
    run.output = QByteArray::fromBase64(answer.value(QStringLiteral("out")).toString().toLatin1());
    run.errors = QByteArray::fromBase64(answer.value(QStringLiteral("err")).toString().toLatin1());
    return run;
}

} // namespace velmora::test
