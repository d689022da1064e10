#pragma once

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QString>
#include <QWidget>

#include "support/future_wait.h"

#include <vtkImageData.h>
#include <vtkSmartPointer.h>

#include <functional>
#include <utility>

namespace velmora::test::gl {

// Calls back for every event the application delivers, before its receiver sees it.
class EventProbe : public QObject {
public:
    explicit EventProbe(std::function<void(QObject*, QEvent*)> seen)
        : seen(std::move(seen))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~EventProbe() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        seen(receiver, event);
        return false;
    }

private:
    std::function<void(QObject*, QEvent*)> seen;
};

// Every thread of the work pool held until released, so no load can end meanwhile.
using PoolHold = velmora::test::HeldWorkPool;

// Folder for screenshots: VELMORA_TEST_SCREENSHOTS (set by CTest), else a folder in the temp dir.
inline QString screenshotDir()
{
    QString dir = qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
    if (dir.isEmpty())
        dir = QDir::temp().filePath(QStringLiteral("velmora-screenshots"));
    QDir().mkpath(dir);
    return dir;
}

inline QString saveScreenshot(const QImage& image, const QString& name)
{
    const QString path = QDir(screenshotDir()).filePath(name + QStringLiteral(".png"));
    image.save(path);
    return path;
}

// Grey level of a pixel; the three channels must agree for a grey picture.
inline int greyAt(const QImage& image, int x, int y)
{
    return qGray(image.pixel(x, y));
}

// A one-slice image of doubles whose voxel (i, j) holds value(i, j); spacing 1, origin 0.
inline vtkSmartPointer<vtkImageData> makeImage(int width, int height, const std::function<double(int, int)>& value)
{
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetDimensions(width, height, 1);
    image->SetSpacing(1.0, 1.0, 1.0);
    image->SetOrigin(0.0, 0.0, 0.0);
    image->AllocateScalars(VTK_DOUBLE, 1);
    auto* scalars = static_cast<double*>(image->GetScalarPointer());
    for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i)
            scalars[j * width + i] = value(i, j);
    return image;
}

// Shows a widget and waits until it is exposed and has painted once.
bool showAndWait(QWidget& widget);

// The top-level widget's pixels as the X server holds them. Other test programs may show windows
// on the same display at the same time, so the window is raised and repainted and the grab
// repeated until `accept` holds: at least `attempts` grabs, then more until a deadline, since the X
// server can lag far behind on a busy machine. The last grab is returned.
QImage grabFromScreen(QWidget& window, const std::function<bool(const QImage&)>& accept, int attempts = 5);

// Restart tests: runs this test program as a child once per phase, with only the (disabled) child
// test `childTest` and with `folder` and the phase number in the two named environment variables.
// Each run must pass; gtest failures of the caller name the phase, and the runs stop at the first
// failure.
// The child's side: runs runs[phase - 1] with the folder, both read from those variables.
void runChildPhase(const char* folderVariable, const char* phaseVariable,
                   const QList<std::function<void(const QString&)>>& runs);
void runChildTestInPhases(const QString& childTest, const char* folderVariable, const char* phaseVariable,
                          const QString& folder, const QList<int>& phases);

// One start of the program through the real launcher on the profile in `folder`: its home (data
// folders), library file "library.sqlite", settings store and a local analytics endpoint. `work`
// runs on the event loop once the controller has launched; the launcher's loop ends when it quits.
void runProgramInProfile(const QString& folder, const std::function<void()>& work);

} // namespace velmora::test::gl
