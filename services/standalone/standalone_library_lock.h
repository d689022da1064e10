#pragma once

// One process owns a library: a lock file beside the library file. The owner alone may settle
// what an earlier, killed task left behind; a second program started on the same library
// leaves it alone.

#include <QString>

namespace services::standalone {

class StandaloneLibraryLock {
public:
    enum class Result {
        Acquired,      // this process holds the lock now (or already did)
        HeldElsewhere, // another running process holds it
        Failed,        // the lock file cannot be made (read-only folder and the like), or one left by an
                       // ended process cannot be removed
    };

    // "<library file>.lock".
    static QString lockFilePath(const QString& databasePath);
    // Takes the lock of the library at databasePath without waiting. A lock file left by a
    // process that has ended is taken over; a live owner keeps it however old it is. Held until
    // release() or the end of the process.
    static Result acquire(const QString& databasePath);
    static bool isHeld(const QString& databasePath);
    static void release(const QString& databasePath);
};

} // namespace services::standalone
