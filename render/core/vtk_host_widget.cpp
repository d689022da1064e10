#include "render/core/vtk_host_widget.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFunctions>
#include <QWheelEvent>
#include <qpa/qwindowsysteminterface.h>

#include <vtkCommand.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkOpenGLFramebufferObject.h>
#include <vtkOpenGLState.h>
#include <vtkSmartPointer.h>

#include <algorithm>
#include <cmath>
#include <vector>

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

} // namespace

struct VtkHostWidget::Private
{
    explicit Private(VtkHostWidget* owner)
        : q(owner)
    {
    }

    VtkHostWidget* q;
    vtkSmartPointer<vtkGenericOpenGLRenderWindow> window;
    vtkSmartPointer<vtkGenericRenderWindowInteractor> interactor;
    std::vector<unsigned long> observerTags;
    bool ownsInteractor = false;
    QMetaObject::Connection contextConnection;
    bool contextReady = false; // the window is initialised in the widget's current context
    bool inPaint = false;
    bool statePushed = false;
    bool frameFresh = false; // VTK drew a frame that has not been blitted yet
    int freshWidth = 0;
    int freshHeight = 0;
    int wheelAccumulatorX = 0;
    int wheelAccumulatorY = 0;
    quint64 rendersStarted = 0;
    quint64 rendersStartedAtLastHeldNotch = 0;
    bool renderAfterInputPosted = false;

    bool contextValid() const { return q->context() != nullptr && q->context()->isValid(); }
    bool contextCurrent() const { return contextValid() && QOpenGLContext::currentContext() == q->context(); }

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
        // VTK renders into its own framebuffer; the blit into the widget happens in paintGL.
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
    }

    // Called with the widget's context current.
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

    // Releases VTK's graphics resources while the widget's context still exists.
    void releaseGraphics()
    {
        if (!window || !contextReady)
            return;
        if (contextValid()) {
            if (!contextCurrent())
                q->makeCurrent();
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
                q->makeCurrent();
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
                    q->makeCurrent();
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

    // Puts a frame VTK drew outside paintGL on screen. Marking this widget dirty while any other
    // widget of the window is dirty as well (the corner texts change with every image) makes Qt
    // repaint and upload everything beneath the widget's whole area, on every frame. So the
    // frame goes into the widget's framebuffer at once, and the window is composed again by
    // repainting one pixel of the parent.
    void showFrame()
    {
        QWidget* parent = q->parentWidget();
        const QSize size = deviceSize();
        if (q->isWindow() || !parent || !q->isVisible() || !contextCurrent() || q->defaultFramebufferObject() == 0
            || freshWidth != size.width() || freshHeight != size.height()) {
            q->update();
            return;
        }
        blitIntoWidget();
        // The window composes in a context of its own that shares the texture.
        q->context()->functions()->glFlush();
        frameFresh = false;
        parent->update(QRect(q->geometry().topLeft(), QSize(1, 1)));
    }

    void blitIntoWidget()
    {
        vtkOpenGLFramebufferObject* source = window->GetDisplayFramebuffer();
        if (!source || source->GetFBOIndex() == 0)
            return;
        int sourceWidth = 0;
        int sourceHeight = 0;
        source->GetLastSize(sourceWidth, sourceHeight);
        const QSize target = deviceSize();
        const int width = std::min(sourceWidth, target.width());
        const int height = std::min(sourceHeight, target.height());

        QOpenGLFunctions* f = q->context()->functions();
        QOpenGLExtraFunctions* ef = q->context()->extraFunctions();
        const GLboolean scissor = f->glIsEnabled(GL_SCISSOR_TEST);
        GLboolean colorMask[4] = { GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE };
        f->glGetBooleanv(GL_COLOR_WRITEMASK, colorMask);
        GLfloat clearColor[4] = { 0, 0, 0, 0 };
        f->glGetFloatv(GL_COLOR_CLEAR_VALUE, clearColor);

        if (scissor)
            f->glDisable(GL_SCISSOR_TEST);
        ef->glBindFramebuffer(GL_READ_FRAMEBUFFER, source->GetFBOIndex());
        ef->glReadBuffer(GL_COLOR_ATTACHMENT0);
        ef->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, q->defaultFramebufferObject());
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
        f->glBindFramebuffer(GL_FRAMEBUFFER, q->defaultFramebufferObject());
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

    bool forwardMouse(QMouseEvent* event)
    {
        if (!interactor || !interactor->GetEnabled())
            return false;
        const bool doubleClick = event->type() == QEvent::MouseButtonDblClick;
        setPointerInformation(event->position(), event->modifiers(), doubleClick ? 1 : 0);
        switch (event->type()) {
        case QEvent::MouseMove:
            interactor->MouseMoveEvent();
            return true;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            switch (event->button()) {
            case Qt::LeftButton: interactor->LeftButtonPressEvent(); return true;
            case Qt::RightButton: interactor->RightButtonPressEvent(); return true;
            case Qt::MiddleButton: interactor->MiddleButtonPressEvent(); return true;
            default: return false;
            }
        case QEvent::MouseButtonRelease:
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

VtkHostWidget::VtkHostWidget(QWidget* parent, Qt::WindowFlags flags)
    : QOpenGLWidget(parent, flags)
    , d(std::make_unique<Private>(this))
{
    setFormat(defaultFormat());
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_AcceptTouchEvents, false);
    setRenderWindow(vtkSmartPointer<vtkGenericOpenGLRenderWindow>::New());
}

VtkHostWidget::~VtkHostWidget()
{
    // The base class destroys the context after this destructor; VTK must let go of it first.
    QObject::disconnect(d->contextConnection);
    if (d->contextValid())
        makeCurrent();
    d->detach();
    if (d->contextValid())
        doneCurrent();
}

void VtkHostWidget::setRenderWindow(vtkGenericOpenGLRenderWindow* window)
{
    if (window == d->window.Get())
        return;
    d->detach();
    d->attach(window);
    if (d->window && d->contextValid()) {
        makeCurrent();
        d->initializeInContext();
        doneCurrent();
    }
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
    // Qt offers no other way to create a hidden widget's context: a grab creates it, sets the
    // window up (initializeGL) and draws one empty frame.
    if (d->window && !d->contextReady)
        grabFramebuffer();
    return isGraphicsReady();
}

bool VtkHostWidget::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::ScreenChangeInternal:
        // Before the resize handlers of subclasses run, so they see the new render window size.
        d->updateSize();
        break;
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
        if (d->forwardMouse(static_cast<QMouseEvent*>(event))) {
            QOpenGLWidget::event(event);
            event->accept();
            return true;
        }
        break;
    case QEvent::Wheel:
        if (d->forwardWheelDrawingOnlyTheLast(static_cast<QWheelEvent*>(event))) {
            QOpenGLWidget::event(event);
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
        if (d->interactor && d->interactor->GetEnabled())
            d->interactor->LeaveEvent();
        break;
    default:
        break;
    }
    return QOpenGLWidget::event(event);
}

void VtkHostWidget::initializeGL()
{
    QObject::disconnect(d->contextConnection);
    // Qt recreates the context when the widget moves to another top-level window.
    d->contextConnection = QObject::connect(context(), &QOpenGLContext::aboutToBeDestroyed, this,
        [this] { d->releaseGraphics(); }, Qt::DirectConnection);
    d->contextReady = false;
    d->initializeInContext();
}

void VtkHostWidget::paintGL()
{
    if (!d->window || !d->contextReady) {
        QOpenGLFunctions* f = context()->functions();
        f->glClearColor(0, 0, 0, 1);
        f->glClear(GL_COLOR_BUFFER_BIT);
        return;
    }
    d->updateSize();
    const QSize size = d->deviceSize();
    if (!d->frameFresh || d->freshWidth != size.width() || d->freshHeight != size.height()) {
        d->inPaint = true;
        d->window->Render();
        d->inPaint = false;
    }
    // Render() may have bound other framebuffers; the widget's is the target.
    d->blitIntoWidget();
    d->frameFresh = false;
}

} // namespace render::core
