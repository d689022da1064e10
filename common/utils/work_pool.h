#pragma once

class QThreadPool;

namespace common::utils {

// The pool for the program's own background work: reading and decoding images, building volumes,
// segmentation work, the library's reads. Qt's global pool is left to Qt. In Qt 6.4 the GUI
// thread's painter splits larger fills (antialiased strokes such as the loading spinner's arc,
// transformed images) into tasks on the global pool and waits for them, so a long task of ours
// there would hold every such paint of the window until a thread came free.
QThreadPool* workPool();

} // namespace common::utils
