#pragma once

#include <QUrl>

#include <functional>
#include <memory>

class QApplication;
class QEvent;

namespace app {

// Runs the program inside the Qt event loop. Files enter the library only through the import
// flow, so every platform file-open request is declined.
class ApplicationLauncher {
public:
    virtual ~ApplicationLauncher();
    // The event loop's exit code.
    virtual int run(QApplication& application) = 0;
    // True when the launcher took the request.
    virtual bool handleFileOpenUrl(const QUrl& url) = 0;
};

// The exit code of a start refused because another running program owns the library.
inline constexpr int kLibraryInUseExitCode = 3;

class StandaloneApplicationLauncher : public ApplicationLauncher {
public:
    ~StandaloneApplicationLauncher() override;
    // Builds the controller and the analytics service, queues launch() and then the start event
    // for the first loop turn, runs the loop, and tears both down in reverse order.
    int run(QApplication& application) override;
    bool handleFileOpenUrl(const QUrl& url) override;
};

std::unique_ptr<ApplicationLauncher> createApplicationLauncher();

// Before any application object exists: the default surface format the VTK viewports need.
void setUpDefaultSurfaceFormat();
// Before any application object exists: reads the library file into the page cache on a thread
// of its own while Qt and OpenGL start (the names the data folder is derived from are set first).
void startLibraryFileWarmUp();
// The application's identity (organisation, name, display name) and its window icon. The entry
// point and the tests set up the application object through this one function.
void setUpApplication(QApplication& application);

// What the application object does with an event before Qt's own handling: a file-open event is
// offered to the handler; true when the handler took it.
bool offerFileOpenEvent(QEvent* event, const std::function<bool(const QUrl&)>& handler);

} // namespace app
