#pragma once

// Another program holding a transaction on the library file, as a backup tool or the sqlite3
// shell would: a python3 process whose sqlite3 connection keeps it open until it is let go.

#include <QProcess>
#include <QString>

namespace velmora::test {

class HeldSqliteTransaction {
public:
    enum class Kind {
        // A read on a read-only connection: writers go on, but the log cannot be emptied, and its
        // close leaves the log as it is.
        Read,
        // The file's write lock: every other connection's write waits or fails.
        Exclusive,
    };

    // Starts the process and waits until its transaction is open; held() tells whether it is.
    HeldSqliteTransaction(const QString& databasePath, Kind kind)
    {
        const QString open = kind == Kind::Read
                                 ? QStringLiteral("c=sqlite3.connect('file:'+sys.argv[1]+'?mode=ro',uri=True,isolation_level=None)\n"
                                                  "c.execute('BEGIN')\n"
                                                  "c.execute('SELECT COUNT(*) FROM standalone_studies').fetchall()\n")
                                 : QStringLiteral("c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
                                                  "c.execute('BEGIN EXCLUSIVE')\n");
        process.start(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral("-c"), QStringLiteral("import sqlite3,sys\n") + open
                                                 + QStringLiteral("print('held',flush=True)\n"
                                                                  "sys.stdin.readline()\n"
                                                                  "c.execute('ROLLBACK')\n"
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
    ~HeldSqliteTransaction() { release(); }
    HeldSqliteTransaction(const HeldSqliteTransaction&) = delete;
    HeldSqliteTransaction& operator=(const HeldSqliteTransaction&) = delete;

    bool held() const { return isHeld; }

    // Ends the transaction and the process; true when it ended cleanly.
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
