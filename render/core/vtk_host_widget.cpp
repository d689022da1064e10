#include "render/core/vtk_host_widget.h"

#include <QDebug>
#include <QEnterEvent>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QPainter>
#include <QPaintEvent>
#include <QWheelEvent>
#include <QtConcurrent/QtConcurrentRun>
#include <qpa/qwindowsysteminterface.h>

#include "common/utils/allocator_tuning.h"
#include "common/utils/work_pool.h"

#include <vtkCommand.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkOpenGLFramebufferObject.h>
#include <vtkOpenGLState.h>
#include <vtkSmartPointer.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>

// Xlib, declared here rather than included: its macros (None, Status, Bool) collide with Qt and VTK.
struct _XDisplay;
extern "C" int XQueryExtension(_XDisplay* display, const char* name, int* majorOpcode, int* firstEvent,
                               int* firstError);

namespace render::core {

namespace {

constexpr int kWheelStep = 120; // one notch of a classic mouse wheel in Qt's angle units

// X11 key symbol names, which is what VTK's interactor styles compare against.
const char* keySymbolFor(int key)
{
    switch (key) {
    case Qt::Key_Control: return "Control_L";
    case Qt::Key_Shift: return "Shift_L";
    case Qt::Key_Alt: return "Alt_L";
    case Qt::Key_AltGr: return "Alt_R";
    case Qt::Key_Meta: return "Meta_L";
    case Qt::Key_Super_L: return "Super_L";
    case Qt::Key_Super_R: return "Super_R";
    case Qt::Key_CapsLock: return "Caps_Lock";
    case Qt::Key_NumLock: return "Num_Lock";
    case Qt::Key_ScrollLock: return "Scroll_Lock";
    case Qt::Key_Return: return "Return";
    case Qt::Key_Enter: return "KP_Enter";
    case Qt::Key_Escape: return "Escape";
    case Qt::Key_Tab: return "Tab";
    case Qt::Key_Backtab: return "ISO_Left_Tab";
    case Qt::Key_Backspace: return "BackSpace";
    case Qt::Key_Delete: return "Delete";
    case Qt::Key_Insert: return "Insert";
    case Qt::Key_Home: return "Home";
    case Qt::Key_End: return "End";
    case Qt::Key_PageUp: return "Prior";
    case Qt::Key_PageDown: return "Next";
    case Qt::Key_Left: return "Left";
    case Qt::Key_Right: return "Right";
    case Qt::Key_Up: return "Up";
    case Qt::Key_Down: return "Down";
    case Qt::Key_Pause: return "Pause";
    case Qt::Key_Print: return "Print";
    case Qt::Key_Space: return "space";
    case Qt::Key_Plus: return "plus";
    case Qt::Key_Minus: return "minus";
    case Qt::Key_Equal: return "equal";
    case Qt::Key_Comma: return "comma";
    case Qt::Key_Period: return "period";
    case Qt::Key_Slash: return "slash";
    case Qt::Key_Backslash: return "backslash";
    case Qt::Key_Semicolon: return "semicolon";
    case Qt::Key_Apostrophe: return "apostrophe";
    case Qt::Key_BracketLeft: return "bracketleft";
    case Qt::Key_BracketRight: return "bracketright";
    case Qt::Key_Asterisk: return "asterisk";
    case Qt::Key_QuoteLeft: return "grave";
    default: break;
    }
    return nullptr;
}

QByteArray keySymbol(const QKeyEvent& event)
{
    const int key = event.key();
    if (const char* name = keySymbolFor(key))
        return QByteArray(name);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return "F" + QByteArray::number(key - Qt::Key_F1 + 1);
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
        // Letters keep the case the user typed ("a" or "A").
        const QString text = event.text();
        if (text.size() == 1 && text.at(0).isLetter() && text.at(0).unicode() < 128)
            return text.toLatin1();
        return QByteArray(1, char('a' + (key - Qt::Key_A)));
    }
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return QByteArray(1, char('0' + (key - Qt::Key_0)));
    return {};
}

char asciiCode(const QKeyEvent& event)
{
    const QString text = event.text();
    if (text.size() == 1 && text.at(0).unicode() < 128)
        return char(text.at(0).unicode());
    return 0;
}

bool environmentAsksForSoftware()
{
    if (qEnvironmentVariableIntValue("LIBGL_ALWAYS_SOFTWARE") != 0)
        return true;
    const QByteArray driver = qgetenv("GALLIUM_DRIVER");
    return driver == "llvmpipe" || driver == "softpipe" || driver == "swr";
}

// Mesa draws with a GPU on X only through the server's DRI2 or DRI3; a server with neither (Xvfb,
// Xvnc, most remote displays) leaves it the software rasterizer.
bool x11ServerHasDirectRendering()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->display())
        return true; // not X: nothing known, so the GPU's way
    int opcode = 0;
    int event = 0;
    int error = 0;
    auto* display = reinterpret_cast<_XDisplay*>(x11->display());
    return XQueryExtension(display, "DRI3", &opcode, &event, &error) != 0
        || XQueryExtension(display, "DRI2", &opcode, &event, &error) != 0;
}

bool decideFramesPaintedAsImages()
{
    const QByteArray forced = qgetenv("VELMORA_GL_VIEWS");
    if (forced == "image")
        return true;
    if (forced == "widget")
        return false;
    return environmentAsksForSoftware() || !x11ServerHasDirectRendering();
}

// AddressSanitizer's allocator maps every large block afresh and unmaps it once it leaves the
// quarantine, so memory touched ahead is never the memory the framebuffers get.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreedBlocksReused = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kFreedBlocksReused = false;
#else
constexpr bool kFreedBlocksReused = true;
#endif
#else
constexpr bool kFreedBlocksReused = true;
#endif

// Memory handed back to the heap it came from when the last owner lets go, on whichever thread.
struct TouchedBlocks {
    std::vector<void*> memory;
    ~TouchedBlocks()
    {
        for (void* block : memory)
            std::free(block);
    }
};

} // namespace

// Widget mode: the QOpenGLWidget that fills the host. Input goes to the host beneath it.
class VtkHostWidget::GlSurface : public QOpenGLWidget
{
public:
    GlSurface(VtkHostWidget* host, VtkHostWidget::Private* d);

protected:
    void initializeGL() override;
    void paintGL() override;

private:
    VtkHostWidget::Private* d;
};

struct VtkHostWidget::Private
{
    // The widget that took the last press: one pointer, so a press elsewhere while it still
    // holds a button means that button's release went to another window.
    static Private*& lastPressed()
    {
        static Private* widget = nullptr;
        return widget;
    }

    Private(VtkHostWidget* owner, bool images)
        : q(owner)
        , paintsImages(images)
    {
    }

    VtkHostWidget* q;
    const bool paintsImages;
    GlSurface* surface = nullptr; // widget mode
    // Image mode: the widget's own context, and the frame last read back (device pixels, top row
    // first, opaque).
    std::unique_ptr<QOffscreenSurface> offscreen;
    std::unique_ptr<QOpenGLContext> ownContext;
    bool ownContextFailed = false;
    bool setUpSeparately = false;
    bool setUpPosted = false; // a shown widget's context is made in a turn of its own, still to come
    QImage image;
    QImage standIn; // image mode: painted in place of VTK's frame while set
    bool firstRenderPosted = false;
    vtkSmartPointer<vtkGenericOpenGLRenderWindow> window;
    vtkSmartPointer<vtkGenericRenderWindowInteractor> interactor;
    std::vector<unsigned long> observerTags;
    bool ownsInteractor = false;
    QMetaObject::Connection contextConnection;
    bool contextReady = false; // the window is initialised in the current context
    bool inPaint = false;
    bool statePushed = false;
    bool frameFresh = false; // VTK drew a frame that has not been put on the screen yet
    int freshWidth = 0;
    int freshHeight = 0;
    int wheelAccumulatorX = 0;
    int wheelAccumulatorY = 0;
    quint64 rendersStarted = 0;
    quint64 rendersStartedAtLastHeldNotch = 0;
    bool renderAfterInputPosted = false;
    // Buttons whose press reached the interactor and whose release has not, and where the
    // pointer last was: a release taken by a modal dialog or by another window is delivered there.
    Qt::MouseButtons heldButtons;
    QPointF lastPointerPosition;
    Qt::KeyboardModifiers lastPointerModifiers;

    QOpenGLContext* context() const { return paintsImages ? ownContext.get() : surface->context(); }
    bool contextValid() const { return context() != nullptr && context()->isValid(); }
    bool contextCurrent() const { return contextValid() && QOpenGLContext::currentContext() == context(); }

    void makeCurrent()
    {
        if (!paintsImages)
            surface->makeCurrent();
        else if (contextValid())
            ownContext->makeCurrent(offscreen.get());
    }

    void doneCurrent()
    {
        if (!paintsImages)
            surface->doneCurrent();
        else if (contextCurrent())
            ownContext->doneCurrent();
    }

    // Qt holds a hidden widget's resize events back until it is shown; a grab of one never shown
    // still wants the surface at the widget's size.
    void fitSurface()
    {
        if (surface && surface->geometry() != q->rect())
            surface->setGeometry(q->rect());
    }

    QSize deviceSize() const
    {
        const double ratio = q->devicePixelRatioF();
        return { std::max(1, int(std::lround(q->width() * ratio))),
            std::max(1, int(std::lround(q->height() * ratio))) };
    }

    void attach(vtkGenericOpenGLRenderWindow* newWindow)
    {
        window = newWindow;
        if (!window)
            return;
        // VTK renders into its own framebuffer; putFrame takes it to the screen.
        window->SetFrameBlitModeToNoBlit();
        window->SetMultiSamples(0);
        window->SetReadyForRendering(false);

        const unsigned long events[] = { vtkCommand::WindowMakeCurrentEvent, vtkCommand::WindowIsCurrentEvent,
            vtkCommand::WindowSupportsOpenGLEvent, vtkCommand::WindowIsDirectEvent, vtkCommand::WindowFrameEvent,
            vtkCommand::StartEvent, vtkCommand::EndEvent };
        for (unsigned long event : events)
            observerTags.push_back(window->AddObserver(event, this, &Private::onWindowEvent));

        auto* existing = window->GetInteractor();
        interactor = vtkGenericRenderWindowInteractor::SafeDownCast(existing);
        ownsInteractor = existing == nullptr;
        if (!existing) {
            interactor = vtkSmartPointer<vtkGenericRenderWindowInteractor>::New();
            interactor->SetRenderWindow(window);
            interactor->Initialize();
            interactor->SetInteractorStyle(vtkSmartPointer<vtkInteractorStyleTrackballCamera>::New());
        }
        updateSize();
    }

    void detach()
    {
        if (!window)
            return;
        releaseGraphics();
        for (unsigned long tag : observerTags)
            window->RemoveObserver(tag);
        observerTags.clear();
        if (ownsInteractor && interactor) {
            // The window may outlive this widget; it must not keep pointing at our interactor.
            interactor->SetRenderWindow(nullptr);
            window->SetInteractor(nullptr);
        }
        ownsInteractor = false;
        interactor = nullptr;
        window = nullptr;
        image = QImage();
    }

    // Called with the context current.
    void initializeInContext()
    {
        if (!window || contextReady)
            return;
        window->SetReadyForRendering(true);
        window->SetMapped(1);
        // Sets up VTK's function pointers, capabilities and its cached GL state for this context.
        window->OpenGLInit();
        contextReady = true;
        frameFresh = false;
        updateSize();
    }

    // Image mode: creates the widget's own context and sets the window up in it.
    bool ensureOwnGraphics()
    {
        if (!window)
            return false;
        if (contextReady)
            return true;
        if (!ownContext && !ownContextFailed) {
            offscreen = std::make_unique<QOffscreenSurface>();
            offscreen->setFormat(VtkHostWidget::defaultFormat());
            offscreen->create();
            ownContext = std::make_unique<QOpenGLContext>();
            ownContext->setFormat(VtkHostWidget::defaultFormat());
            ownContext->setShareContext(QOpenGLContext::globalShareContext());
            if (!offscreen->isValid() || !ownContext->create() || !ownContext->makeCurrent(offscreen.get())) {
                qWarning().noquote() << QStringLiteral("VtkHostWidget: no OpenGL context could be made; the view stays black");
                ownContextFailed = true;
                ownContext.reset();
                offscreen.reset();
                return false;
            }
        }
        if (!contextValid())
            return false;
        makeCurrent();
        initializeInContext();
        return contextReady;
    }

    // Image mode: the context and the first frame for a widget just shown, now or in a turn of
    // their own.
    void setUpShown()
    {
        if (!setUpSeparately || contextReady || ownContextFailed) {
            if (ensureOwnGraphics())
                postFirstRender();
            return;
        }
        if (setUpPosted)
            return;
        setUpPosted = true;
        QMetaObject::invokeMethod(
            q,
            [this] {
                setUpPosted = false;
                if (q->isVisible() && ensureOwnGraphics())
                    postFirstRender();
                q->update();
            },
            Qt::QueuedConnection);
    }

    // Releases VTK's graphics resources while the context still exists.
    void releaseGraphics()
    {
        if (!window || !contextReady)
            return;
        if (contextValid()) {
            if (!contextCurrent())
                makeCurrent();
            window->Finalize();
        }
        window->SetReadyForRendering(false);
        contextReady = false;
        frameFresh = false;
        statePushed = false;
    }

    void updateSize()
    {
        if (!window)
            return;
        const QSize size = deviceSize();
        const int* current = window->GetSize();
        if (current[0] != size.width() || current[1] != size.height())
            window->SetSize(size.width(), size.height());
        if (interactor)
            interactor->UpdateSize(size.width(), size.height());
        window->SetDPI(int(std::lround(72.0 * q->devicePixelRatioF())));
    }

    void onWindowEvent(vtkObject*, unsigned long event, void* callData)
    {
        switch (event) {
        case vtkCommand::WindowMakeCurrentEvent:
            if (contextValid() && !contextCurrent())
                makeCurrent();
            break;
        case vtkCommand::WindowIsCurrentEvent:
            if (callData)
                *static_cast<bool*>(callData) = contextCurrent();
            break;
        case vtkCommand::WindowSupportsOpenGLEvent:
            if (callData)
                *static_cast<int*>(callData) = contextValid() ? 1 : 0;
            break;
        case vtkCommand::WindowIsDirectEvent:
            if (callData)
                *static_cast<int*>(callData) = 1;
            break;
        case vtkCommand::StartEvent:
            ++rendersStarted;
            if (contextReady && contextValid()) {
                if (!contextCurrent())
                    makeCurrent();
                // Qt changes GL state behind VTK's back: re-read it, and restore it after the render.
                window->GetState()->Reset();
                window->GetState()->Push();
                // Qt leaves the depth test at GL_LESS; VTK draws coplanar layers (an overlay on
                // its image) with GL_LEQUAL, under which the later layer wins.
                window->GetState()->vtkglDepthFunc(GL_LEQUAL);
                statePushed = true;
            }
            break;
        case vtkCommand::EndEvent:
            if (statePushed) {
                statePushed = false;
                window->GetState()->Pop();
            }
            break;
        case vtkCommand::WindowFrameEvent: {
            frameFresh = true;
            const int* size = window->GetSize();
            freshWidth = size[0];
            freshHeight = size[1];
            if (!inPaint)
                showFrame();
            break;
        }
        default:
            break;
        }
    }

    bool freshFrameFits() const
    {
        const QSize size = deviceSize();
        return frameFresh && freshWidth == size.width() && freshHeight == size.height();
    }

    // Puts a frame VTK drew outside a paint on screen.
    void showFrame()
    {
        if (paintsImages) {
            // Read back when the widget is painted: renders of one turn cost one copy.
            q->update();
            return;
        }
        // Marking the GL widget dirty while any other widget of the window is dirty as well (the
        // corner texts change with every image) makes Qt repaint and upload everything beneath
        // its whole area, on every frame. So the frame goes into its framebuffer at once, and the
        // window is composed again by repainting one pixel of this widget.
        if (!surface->isVisible() || !contextCurrent() || surface->defaultFramebufferObject() == 0 || !freshFrameFits()) {
            surface->update();
            return;
        }
        blitIntoWidget();
        // The window composes in a context of its own that shares the texture.
        surface->context()->functions()->glFlush();
        frameFresh = false;
        q->update(QRect(0, 0, 1, 1));
    }

    // VTK's last displayed frame and the part of it that fits the widget.
    struct ShownFrame {
        vtkOpenGLFramebufferObject* framebuffer = nullptr;
        int width = 0;
        int height = 0;
    };
    std::optional<ShownFrame> shownFrame() const
    {
        vtkOpenGLFramebufferObject* source = window ? window->GetDisplayFramebuffer() : nullptr;
        if (!source || source->GetFBOIndex() == 0)
            return std::nullopt;
        int sourceWidth = 0;
        int sourceHeight = 0;
        source->GetLastSize(sourceWidth, sourceHeight);
        const QSize target = deviceSize();
        return ShownFrame{source, std::clamp(sourceWidth, 0, target.width()), std::clamp(sourceHeight, 0, target.height())};
    }

    void blitIntoWidget()
    {
        const std::optional<ShownFrame> shown = shownFrame();
        if (!shown)
            return;
        const QSize target = deviceSize();
        const int width = shown->width;
        const int height = shown->height;

        QOpenGLFunctions* f = surface->context()->functions();
        QOpenGLExtraFunctions* ef = surface->context()->extraFunctions();
        const GLboolean scissor = f->glIsEnabled(GL_SCISSOR_TEST);
        GLboolean colorMask[4] = { GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE };
        f->glGetBooleanv(GL_COLOR_WRITEMASK, colorMask);
        GLfloat clearColor[4] = { 0, 0, 0, 0 };
        f->glGetFloatv(GL_COLOR_CLEAR_VALUE, clearColor);

        if (scissor)
            f->glDisable(GL_SCISSOR_TEST);
        ef->glBindFramebuffer(GL_READ_FRAMEBUFFER, shown->framebuffer->GetFBOIndex());
        ef->glReadBuffer(GL_COLOR_ATTACHMENT0);
        ef->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, surface->defaultFramebufferObject());
        f->glViewport(0, 0, target.width(), target.height());
        f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        if (width < target.width() || height < target.height()) {
            f->glClearColor(0, 0, 0, 1);
            f->glClear(GL_COLOR_BUFFER_BIT);
        }
        ef->glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        // VTK leaves its background transparent; the widget's picture must be opaque.
        f->glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_TRUE);
        f->glClearColor(0, 0, 0, 1);
        f->glClear(GL_COLOR_BUFFER_BIT);

        f->glColorMask(colorMask[0], colorMask[1], colorMask[2], colorMask[3]);
        f->glClearColor(clearColor[0], clearColor[1], clearColor[2], clearColor[3]);
        if (scissor)
            f->glEnable(GL_SCISSOR_TEST);
        f->glBindFramebuffer(GL_FRAMEBUFFER, surface->defaultFramebufferObject());
    }

    // Image mode: copies VTK's last frame into `image`, flipped to Qt's top-down rows and made
    // opaque (VTK leaves its background transparent). Parts the frame does not cover are black.
    void readBack()
    {
        const QSize target = deviceSize();
        if (image.size() != target || image.format() != QImage::Format_RGB32)
            image = QImage(target, QImage::Format_RGB32);
        image.setDevicePixelRatio(q->devicePixelRatioF());
        const std::optional<ShownFrame> shown = contextCurrent() ? shownFrame() : std::nullopt;
        if (!shown) {
            image.fill(Qt::black);
            return;
        }
        const int width = shown->width;
        const int height = shown->height;
        if (width < target.width() || height < target.height())
            image.fill(Qt::black);
        if (width == 0 || height == 0)
            return;

        QOpenGLFunctions* f = ownContext->functions();
        QOpenGLExtraFunctions* ef = ownContext->extraFunctions();
        GLint readFramebuffer = 0;
        f->glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
        ef->glBindFramebuffer(GL_READ_FRAMEBUFFER, shown->framebuffer->GetFBOIndex());
        ef->glReadBuffer(GL_COLOR_ATTACHMENT0);
        f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
        f->glPixelStorei(GL_PACK_ROW_LENGTH, target.width());
        // Straight into the image, bottom row first; BGRA bytes are Qt's 32-bit pixels on this
        // little-endian machine.
        f->glReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, image.bits());
        f->glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        ef->glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(readFramebuffer));
        for (int y = 0; y < height; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(image.scanLine(y));
            for (int x = 0; x < width; ++x)
                row[x] |= 0xff000000u;
        }
        image.mirror(false, true);
    }

    // Image mode: the stand-in as the frame, at the widget's size. No read back: VTK drew nothing of
    // its own beneath it.
    void showStandIn()
    {
        const QSize target = deviceSize();
        image = standIn.size() == target ? standIn : standIn.scaled(target, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        image.setDevicePixelRatio(q->devicePixelRatioF());
    }

    // The first frame of a new context makes VTK's framebuffers, which the software renderer
    // allocates and clears. On a machine where fresh memory is slow to touch (a virtual machine
    // faults each new page in for microseconds) that alone held the window for 80-100 ms. So the
    // memory the first frame takes is touched on the pool first: allocated here, from the GUI
    // thread's heap that will hand it out again, touched and freed back into that heap by the
    // task; then the framebuffers are made in a turn of their own and the frame drawn in the next,
    // all before the window is exposed; the paint then only shows the frame.
    void postFirstRender()
    {
        if (firstRenderPosted || !image.isNull())
            return;
        firstRenderPosted = true;
        const QSize size = deviceSize();
        // Colour and depth to draw in, two display buffers, the read-back image, and a spare: one
        // block each, as the framebuffers ask for them. A block as large as the allocator's mapping
        // threshold would come from a fresh mapping whatever is done here, so none is touched then,
        // nor under AddressSanitizer (above).
        const std::size_t frameBytes = std::size_t(size.width()) * std::size_t(size.height()) * 4;
        const bool fromTheHeap =
            kFreedBlocksReused && frameBytes < std::size_t(common::utils::kAllocatorMmapThresholdBytes);
        auto blocks = std::make_shared<TouchedBlocks>();
        for (int i = 0; fromTheHeap && i < 6; ++i)
            if (void* memory = std::malloc(frameBytes))
                blocks->memory.push_back(memory);
        auto* touched = new QFutureWatcher<void>(q);
        QObject::connect(touched, &QFutureWatcher<void>::finished, q, [this, touched]() {
            touched->deleteLater();
            if (!stillFirstFrame()) {
                // A frame drawn meanwhile (or none) is shown by the next paint.
                firstRenderPosted = false;
                q->update();
                return;
            }
            window->Start(); // makes the framebuffers at the window's size
            window->End();
            QMetaObject::invokeMethod(
                q,
                [this] {
                    firstRenderPosted = false;
                    if (stillFirstFrame())
                        window->Render();
                },
                Qt::QueuedConnection);
        });
        // The task holds the blocks until it has touched them, whatever becomes of this widget.
        touched->setFuture(QtConcurrent::run(common::utils::workPool(), [blocks = std::move(blocks), frameBytes]() mutable {
            const long page = sysconf(_SC_PAGESIZE);
            const std::size_t step = page > 0 ? std::size_t(page) : 4096;
            for (void* memory : blocks->memory)
                for (std::size_t at = 0; at < frameBytes; at += step)
                    static_cast<volatile char*>(memory)[at] = 0;
            blocks.reset();
        }));
    }

    bool stillFirstFrame() const
    {
        return window && contextReady && image.isNull() && !frameFresh && q->isVisible();
    }

    // Draws unless a fresh frame waits, then puts it where the screen takes it from. Context current.
    void putFrame()
    {
        if (!freshFrameFits()) {
            inPaint = true;
            window->Render();
            inPaint = false;
        }
        if (paintsImages && !standIn.isNull())
            showStandIn();
        else if (paintsImages)
            readBack();
        else
            blitIntoWidget(); // Render() may have bound other framebuffers; the widget's is the target
        frameFresh = false;
    }

    void setPointerInformation(const QPointF& position, Qt::KeyboardModifiers modifiers, int repeatCount)
    {
        const double ratio = q->devicePixelRatioF();
        const int x = int(std::lround(position.x() * ratio));
        const int y = int(std::lround(position.y() * ratio));
        interactor->SetEventInformationFlipY(x, y, (modifiers & Qt::ControlModifier) ? 1 : 0,
            (modifiers & Qt::ShiftModifier) ? 1 : 0, 0, repeatCount, nullptr);
        interactor->SetAltKey((modifiers & Qt::AltModifier) ? 1 : 0);
    }

    // Releases the held buttons among `buttons` where the pointer last was, as the user would
    // have released them there. `pointerGone`: the pointer is over another window or widget now,
    // so the tools draw nothing at it here.
    void releaseHeldButtons(Qt::MouseButtons buttons, bool pointerGone)
    {
        buttons &= heldButtons;
        if (!buttons || !interactor || !interactor->GetEnabled())
            return;
        setPointerInformation(lastPointerPosition, lastPointerModifiers, 0);
        heldButtons &= ~buttons;
        if (buttons & Qt::LeftButton)
            interactor->LeftButtonReleaseEvent();
        if (buttons & Qt::RightButton)
            interactor->RightButtonReleaseEvent();
        if (buttons & Qt::MiddleButton)
            interactor->MiddleButtonReleaseEvent();
        if (pointerGone)
            interactor->LeaveEvent();
    }

    bool forwardMouse(QMouseEvent* event)
    {
        if (!interactor || !interactor->GetEnabled())
            return false;
        // A held button's release that never came here (a modal dialog or another window took
        // it) ends the gesture before this event: the interactor would take a move without the
        // button for a drag, and the next press for a press in the middle of a drag.
        if (event->type() == QEvent::MouseMove)
            releaseHeldButtons(heldButtons & ~event->buttons(), false);
        else if (event->type() != QEvent::MouseButtonRelease)
            releaseHeldButtons(event->button(), false);
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
            if (Private* other = lastPressed(); other && other != this)
                other->releaseHeldButtons(other->heldButtons, true);
            lastPressed() = this;
        }
        const bool doubleClick = event->type() == QEvent::MouseButtonDblClick;
        setPointerInformation(event->position(), event->modifiers(), doubleClick ? 1 : 0);
        lastPointerPosition = event->position();
        lastPointerModifiers = event->modifiers();
        switch (event->type()) {
        case QEvent::MouseMove:
            interactor->MouseMoveEvent();
            return true;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            switch (event->button()) {
            case Qt::LeftButton: heldButtons |= Qt::LeftButton; interactor->LeftButtonPressEvent(); return true;
            case Qt::RightButton: heldButtons |= Qt::RightButton; interactor->RightButtonPressEvent(); return true;
            case Qt::MiddleButton: heldButtons |= Qt::MiddleButton; interactor->MiddleButtonPressEvent(); return true;
            default: return false;
            }
        case QEvent::MouseButtonRelease:
            heldButtons &= ~event->button();
            switch (event->button()) {
            case Qt::LeftButton: interactor->LeftButtonReleaseEvent(); return true;
            case Qt::RightButton: interactor->RightButtonReleaseEvent(); return true;
            case Qt::MiddleButton: interactor->MiddleButtonReleaseEvent(); return true;
            default: return false;
            }
        default:
            return false;
        }
    }

    bool forwardWheel(QWheelEvent* event)
    {
        if (!interactor || !interactor->GetEnabled())
            return false;
        setPointerInformation(event->position(), event->modifiers(), 0);
        // Fine-grained wheels send fractions of a notch; VTK gets one event per whole notch.
        const QPoint delta = event->angleDelta();
        // What is left of a turn the other way belonged to that turn: kept, it would swallow this
        // turn's first notch.
        if ((delta.y() > 0 && wheelAccumulatorY < 0) || (delta.y() < 0 && wheelAccumulatorY > 0))
            wheelAccumulatorY = 0;
        if ((delta.x() > 0 && wheelAccumulatorX < 0) || (delta.x() < 0 && wheelAccumulatorX > 0))
            wheelAccumulatorX = 0;
        wheelAccumulatorY += delta.y();
        wheelAccumulatorX += delta.x();
        while (wheelAccumulatorY >= kWheelStep) {
            wheelAccumulatorY -= kWheelStep;
            interactor->MouseWheelForwardEvent();
        }
        while (wheelAccumulatorY <= -kWheelStep) {
            wheelAccumulatorY += kWheelStep;
            interactor->MouseWheelBackwardEvent();
        }
        while (wheelAccumulatorX >= kWheelStep) {
            wheelAccumulatorX -= kWheelStep;
            interactor->MouseWheelLeftEvent();
        }
        while (wheelAccumulatorX <= -kWheelStep) {
            wheelAccumulatorX += kWheelStep;
            interactor->MouseWheelRightEvent();
        }
        return true;
    }

    // A wheel turned faster than frames are drawn leaves notches queued behind this one: drawing
    // this notch's view would only be replaced by theirs before it is seen. With more input
    // queued the notch moves the view without drawing it, and one render after the queued input
    // draws what the last notch left, unless a later notch drew it already.
    bool forwardWheelDrawingOnlyTheLast(QWheelEvent* event)
    {
        if (!window || !contextReady || QWindowSystemInterface::windowSystemEventsQueued() == 0)
            return forwardWheel(event);
        const vtkSmartPointer<vtkGenericOpenGLRenderWindow> held = window;
        held->SetReadyForRendering(false);
        const bool forwarded = forwardWheel(event);
        if (held == window) // a window replaced meanwhile was set up, or released, by attach and detach
            window->SetReadyForRendering(contextReady);
        rendersStartedAtLastHeldNotch = rendersStarted;
        if (!renderAfterInputPosted) {
            renderAfterInputPosted = true;
            // Posted events run after the window system's queued input has been delivered.
            QMetaObject::invokeMethod(
                q,
                [this] {
                    renderAfterInputPosted = false;
                    if (window && contextReady && rendersStarted == rendersStartedAtLastHeldNotch)
                        window->Render();
                },
                Qt::QueuedConnection);
        }
        return forwarded;
    }

    void forwardKey(QKeyEvent* event)
    {
        if (!interactor || !interactor->GetEnabled())
            return;
        const Qt::KeyboardModifiers modifiers = event->modifiers();
        const QByteArray symbol = keySymbol(*event);
        interactor->SetKeyEventInformation((modifiers & Qt::ControlModifier) ? 1 : 0,
            (modifiers & Qt::ShiftModifier) ? 1 : 0, asciiCode(*event), event->isAutoRepeat() ? 1 : 0,
            symbol.isEmpty() ? "" : symbol.constData());
        interactor->SetAltKey((modifiers & Qt::AltModifier) ? 1 : 0);
        if (event->type() == QEvent::KeyPress) {
            interactor->KeyPressEvent();
            interactor->CharEvent();
        } else {
            interactor->KeyReleaseEvent();
        }
    }
};

VtkHostWidget::GlSurface::GlSurface(VtkHostWidget* host, VtkHostWidget::Private* d)
    : QOpenGLWidget(host)
    , d(d)
{
    setFormat(VtkHostWidget::defaultFormat());
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void VtkHostWidget::GlSurface::initializeGL()
{
    QObject::disconnect(d->contextConnection);
    // Qt recreates the context when the widget moves to another top-level window.
    d->contextConnection = QObject::connect(context(), &QOpenGLContext::aboutToBeDestroyed, this,
        [this] { d->releaseGraphics(); }, Qt::DirectConnection);
    d->contextReady = false;
    d->initializeInContext();
}

void VtkHostWidget::GlSurface::paintGL()
{
    if (!d->window || !d->contextReady) {
        QOpenGLFunctions* f = context()->functions();
        f->glClearColor(0, 0, 0, 1);
        f->glClear(GL_COLOR_BUFFER_BIT);
        return;
    }
    d->updateSize();
    d->putFrame();
}

VtkHostWidget::VtkHostWidget(QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags)
    , d(std::make_unique<Private>(this, framesPaintedAsImages()))
{
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_AcceptTouchEvents, false);
    if (d->paintsImages) {
        // The frame covers the widget: nothing beneath it needs painting.
        setAttribute(Qt::WA_OpaquePaintEvent);
    } else {
        d->surface = new GlSurface(this, d.get());
        d->surface->setGeometry(rect());
    }
    setRenderWindow(vtkSmartPointer<vtkGenericOpenGLRenderWindow>::New());
}

VtkHostWidget::~VtkHostWidget()
{
    if (Private::lastPressed() == d.get())
        Private::lastPressed() = nullptr;
    // VTK must let go of the context before it is destroyed.
    QObject::disconnect(d->contextConnection);
    if (d->contextValid())
        d->makeCurrent();
    d->detach();
    if (d->contextValid())
        d->doneCurrent();
    delete d->surface;
    d->surface = nullptr;
}

void VtkHostWidget::setRenderWindow(vtkGenericOpenGLRenderWindow* window)
{
    if (window == d->window.Get())
        return;
    d->detach();
    d->attach(window);
    if (d->window && d->contextValid()) {
        d->makeCurrent();
        d->initializeInContext();
        d->doneCurrent();
    }
    if (d->surface)
        d->surface->update();
    update();
}

vtkGenericOpenGLRenderWindow* VtkHostWidget::renderWindow() const
{
    return d->window.Get();
}

vtkGenericRenderWindowInteractor* VtkHostWidget::interactor() const
{
    return d->interactor.Get();
}

void VtkHostWidget::setEnableTouchEventProcessing(bool)
{
}

QSurfaceFormat VtkHostWidget::defaultFormat()
{
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 2);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
    format.setRedBufferSize(8);
    format.setGreenBufferSize(8);
    format.setBlueBufferSize(8);
    format.setAlphaBufferSize(8);
    format.setDepthBufferSize(8);
    format.setStencilBufferSize(0);
    format.setStereo(false);
    format.setSamples(0);
    format.setSwapInterval(1);
    return format;
}

double VtkHostWidget::effectiveDevicePixelRatio() const
{
    return devicePixelRatioF();
}

bool VtkHostWidget::isGraphicsReady() const
{
    return d->window && d->contextReady;
}

bool VtkHostWidget::prepareGraphics()
{
    if (d->paintsImages)
        return d->ensureOwnGraphics();
    // Qt offers no other way to create a hidden QOpenGLWidget's context: a grab creates it, sets
    // the window up (initializeGL) and draws one empty frame.
    if (d->window && !d->contextReady) {
        d->fitSurface();
        d->surface->grabFramebuffer();
    }
    return isGraphicsReady();
}

void VtkHostWidget::setGraphicsSetUpInATurnOfItsOwn(bool separate)
{
    d->setUpSeparately = separate;
}

bool VtkHostWidget::isGraphicsSetUpUnderWay() const
{
    return d->setUpPosted;
}

QOpenGLContext* VtkHostWidget::context() const
{
    return d->context();
}

void VtkHostWidget::makeCurrent()
{
    d->makeCurrent();
}

void VtkHostWidget::doneCurrent()
{
    d->doneCurrent();
}

QImage VtkHostWidget::grabFramebuffer()
{
    if (!d->paintsImages) {
        d->fitSurface();
        return d->surface->grabFramebuffer();
    }
    if (!d->ensureOwnGraphics())
        return {};
    d->makeCurrent();
    d->updateSize();
    d->putFrame();
    QImage grabbed = d->image;
    grabbed.setDevicePixelRatio(1.0);
    return grabbed;
}

bool VtkHostWidget::setStandInFrame(const QImage& picture)
{
    if (!d->paintsImages)
        return false;
    d->standIn = picture.isNull() ? QImage() : picture.convertToFormat(QImage::Format_RGB32);
    return true;
}

bool VtkHostWidget::framesPaintedAsImages()
{
    static const bool images = decideFramesPaintedAsImages();
    return images;
}

bool VtkHostWidget::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::ScreenChangeInternal:
        // Before the resize handlers of subclasses run, so they see the new render window size.
        d->updateSize();
        d->fitSurface();
        break;
    case QEvent::Show:
        if (d->paintsImages)
            d->setUpShown();
        break;
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
        if (d->forwardMouse(static_cast<QMouseEvent*>(event))) {
            QWidget::event(event);
            event->accept();
            return true;
        }
        break;
    case QEvent::Wheel:
        if (d->forwardWheelDrawingOnlyTheLast(static_cast<QWheelEvent*>(event))) {
            QWidget::event(event);
            event->accept();
            return true;
        }
        break;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        d->forwardKey(static_cast<QKeyEvent*>(event));
        break;
    case QEvent::Enter:
        if (d->interactor && d->interactor->GetEnabled()) {
            auto* enter = static_cast<QEnterEvent*>(event);
            d->setPointerInformation(enter->position(), enter->modifiers(), 0);
            d->interactor->EnterEvent();
        }
        break;
    case QEvent::Leave:
        // A part notch turned here is not carried to the next time the pointer comes back.
        d->wheelAccumulatorX = 0;
        d->wheelAccumulatorY = 0;
        if (d->interactor && d->interactor->GetEnabled())
            d->interactor->LeaveEvent();
        break;
    case QEvent::WindowBlocked:
    case QEvent::WindowDeactivate:
        // A modal dialog or another window takes the pointer from here on, the release with it.
        d->releaseHeldButtons(d->heldButtons, true);
        break;
    case QEvent::Hide: {
        // A hidden view is not given the release either; the view's own handling of its hiding
        // comes first.
        const bool handled = QWidget::event(event);
        d->releaseHeldButtons(d->heldButtons, true);
        return handled;
    }
    default:
        break;
    }
    return QWidget::event(event);
}

void VtkHostWidget::paintEvent(QPaintEvent* event)
{
    if (!d->paintsImages)
        return; // the GL surface above this widget shows the frame
    QPainter painter(this);
    if (d->setUpPosted || !d->ensureOwnGraphics()) {
        painter.fillRect(event->rect(), Qt::black);
        return;
    }
    if (d->image.isNull() && d->firstRenderPosted && !d->freshFrameFits()) {
        // Its first frame is on its way in turns of its own.
        painter.fillRect(event->rect(), Qt::black);
        return;
    }
    d->updateSize();
    // A repaint of an overlay above the picture paints the stored frame again; only a new frame or
    // a new size needs the context.
    if (d->frameFresh || d->image.size() != d->deviceSize()) {
        d->makeCurrent();
        d->putFrame();
    }
    painter.drawImage(QPointF(0, 0), d->image);
}

} // namespace render::core
