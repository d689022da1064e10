#pragma once

// Another program reading the library file, as a backup tool or the sqlite3 shell would: a
// python3 process whose read-only sqlite3 connection holds a read transaction open until it is let
// go (read-only, its close leaves the log as it is).

#include <QProcess>
#include <QString>

namespace velmora::test {

class HeldSqliteReader {
public:
    // Starts the reader and waits until its read transaction is open; held() tells whether it is.
    explicit HeldSqliteReader(const QString& databasePath)
    {
        process.start(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral("-c"),
                       QStringLiteral("import sqlite3,sys\n"
                                      "c=sqlite3.connect('file:'+sys.argv[1]+'?mode=ro',uri=True,isolation_level=None)\n"
                                      "c.execute('BEGIN')\n"
                                      "c.execute('SELECT COUNT(*) FROM standalone_studies').fetchall()\n"
                                      "print('held',flush=True)\n"
                                      "sys.stdin.readline()\n"
                                      "c.execute('COMMIT')\n"
                                      "c.close()\n"),
                       databasePath});
        while (process.waitForReadyRead(60000)) {
            output += process.readAllStandardOutput();
            if (output.contains("held\n")) {
                isHeld = true;
                break;
            }
        }
    }
    ~HeldSqliteReader() { release(); }
    HeldSqliteReader(const HeldSqliteReader&) = delete;
    HeldSqliteReader& operator=(const HeldSqliteReader&) = delete;

    bool held() const { return isHeld; }

    // Ends the read transaction and the process; true when it ended cleanly.
    bool release()
    {
        if (process.state() == QProcess::NotRunning)
            return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        process.write("go\n");
        process.closeWriteChannel();
        isHeld = false;
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit
               && process.exitCode() == 0;
    }

private:
    QProcess process;
    QByteArray output;
    bool isHeld = false;
};

} // namespace velmora::test
