#include "app/application_launcher.h"
#include "app/startup_trace.h"
#include "common/utils/allocator_tuning.h"
#include "common/utils/home_folders.h"

#include <QApplication>

#include <functional>
#include <memory>

namespace {

// Receives the platform's file-open requests and offers them to the launcher first.
class FileOpenAwareApplication : public QApplication {
public:
    FileOpenAwareApplication(int& argc, char** argv)
        : QApplication(argc, argv)
    {
    }
    ~FileOpenAwareApplication() override = default;

    std::function<bool(const QUrl&)> fileOpenHandler;

    bool event(QEvent* event) override
    {
        if (app::offerFileOpenEvent(event, fileOpenHandler))
            return true;
        return QApplication::event(event);
    }
};

} // namespace

#if defined(VELMORA_JEMALLOC)
// Read by jemalloc at its start. Fresh memory backed by huge pages costs one fault per 2 MiB
// instead of one per 4 KiB page; on virtual machines, where a fault is expensive, the start's
// library read and window build spent a large share of their time in faults.
extern "C" {
const char* malloc_conf = "thp:always,metadata_thp:auto";
}
#endif

int main(int argc, char** argv)
{
    // Before anything reads the home folder: settings, library and caches are the user's whatever
    // the bytes of its name.
    common::utils::followHomeFoldersByTheirBytes();
    app::traceStartup("main");
    common::utils::tuneAllocator();
    app::startLibraryFileWarmUp();
    app::setUpDefaultSurfaceFormat();
    int exitCode = 1;
    {
        FileOpenAwareApplication application(argc, argv);
        app::traceStartup("application-created");
        app::setUpApplication(application);
        std::unique_ptr<app::ApplicationLauncher> launcher = app::createApplicationLauncher();
        application.fileOpenHandler = [&launcher](const QUrl& url) {
            return launcher ? launcher->handleFileOpenUrl(url) : false;
        };
        if (launcher)
            exitCode = launcher->run(application);
        launcher.reset();
        application.fileOpenHandler = nullptr;
    }
    app::traceStartup("application-destroyed");
    return exitCode;
}
