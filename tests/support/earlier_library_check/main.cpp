// Prints what an earlier build's check says of a library file: the state's name, a tab, the detail.

#include "services/standalone/standalone_dicom_database.h"

#include <QCoreApplication>

#include <cstdio>

// Reports the verdict on standard output alone: the exit status is 0 whatever the state, Damaged
// and Unopenable included, and 2 only for a wrong argument count.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: earlier_library_check LIBRARY-FILE\n");
        return 2;
    }
    using services::standalone::StandaloneLibraryFileState;
    const services::standalone::StandaloneLibraryFileCheck check =
        services::standalone::StandaloneDicomDatabase::checkFile(QString::fromLocal8Bit(argv[1]));
    // Stays "?" for a state outside the five cases, so the output line keeps both fields.
    const char* state = "?";
    switch (check.state) {
    case StandaloneLibraryFileState::Usable: state = "Usable"; break;
    case StandaloneLibraryFileState::NotDatabase: state = "NotDatabase"; break;
    case StandaloneLibraryFileState::Damaged: state = "Damaged"; break;
    case StandaloneLibraryFileState::Newer: state = "Newer"; break;
    case StandaloneLibraryFileState::Unopenable: state = "Unopenable"; break;
    }
    // The temporary from toUtf8() lives until printf returns, which keeps the pointer valid.
    std::printf("%s\t%s\n", state, check.detail.toUtf8().constData());
    return 0;
}
