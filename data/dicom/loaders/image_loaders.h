#pragma once

#include "data/dicom/frame_records.h"

#include <QFuture>
#include <QString>

namespace data::dicom::loaders {

// Loaders by scheme (the text before an id's first colon). The defaults for
// "wadouri", "wadors" and "local" are installed by the first load and replace
// entries of those schemes registered before it; later registrations stay.
// An empty scheme or loader is ignored.
void registerImageLoader(const QString& scheme, const ImageLoader& loader);
// The loader for schemes without an entry. An empty loader is ignored.
void registerUnknownImageLoader(const ImageLoader& loader);

// The frame of an id: from the frame cache, a load in flight, the disk frame cache
// ("wadors:" ids) or the scheme's loader; a new load is recorded in the frame cache
// at once, and a DICOMweb frame is written to the disk frame cache when it arrives.
// Failures come back inside the future. Call from a thread with an event loop (the
// GUI thread): every future except a cached frame's completes on it.
QFuture<data::dicom::cache::ImageFrame> loadAndCacheImage(const QString& imageId, ImageRequestIntent intent);

// The same frame handed to onRead as a finished future instead of returned. Where the load
// offers it (file reads on the pool), onRead runs on the thread that ends the read, right after
// it, whatever this thread is doing; otherwise on this thread, at once for a cached frame or a
// failure found here, else once the load's future has completed. Call from the GUI thread.
void loadAndCacheImage(const QString& imageId, ImageRequestIntent intent,
                       const data::dicom::cache::FrameReadListeners::Listener& onRead);

// The frame of an id through the loaders only, sharing a load recorded in the
// frame cache but never reading or filling a cache.
QFuture<data::dicom::cache::ImageFrame> loadImage(const QString& imageId, ImageRequestIntent intent);

// The id names a frame of a file on this machine ("wadouri:" file ids, "local:" ids): its frame
// can be read again at any time, so nothing needs to keep it once it is decoded.
bool isReReadableImageId(const QString& imageId);

// Called once the id's display image holds its pixels: a re-readable frame is dropped from the
// frame cache, and a one-frame file's pixels from the data-set cache (both read again when
// needed). Other ids keep theirs.
void releaseDecodedFrame(const QString& imageId);

// Raises the priority of the id's DICOMweb request while it waits for a free slot;
// never lowers it, never touches a running request.
void promoteImageRequestPriority(const QString& imageId, ImageRequestIntent intent);

} // namespace data::dicom::loaders
