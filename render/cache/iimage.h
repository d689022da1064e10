#pragma once

#include "render/cache/lookup_tables.h"

#include <QString>

#include <vtkImageData.h>
#include <vtkSmartPointer.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace render::cache {

// The values prescaling used.
struct IImagePrescaleParameters {
    QString modality;
    double rescaleSlope = 1.0;
    double rescaleIntercept = 0.0;
    std::optional<double> suvFactor; // PET only
    QString units;                   // what the modality values measure, for PET from Units (0054,1001)
    bool modalityLut = false;        // the values came through the image's Modality LUT Sequence
};

// How a window turns values into grey: the DICOM VOI LUT Functions.
enum class VoiFunction : std::int32_t { Linear = 0, LinearExact = 1, Sigmoid = 2 };

// Whether and how the stored scalar values were rescaled.
struct IImagePrescale {
    bool requested = false;
    // The scalars already hold modality values (32-bit float) or SUV for PET.
    bool applied = false;
    std::optional<IImagePrescaleParameters> parameters;
};

// The decoded display image of one frame. A plain value: copies share the
// vtkImageData by reference count, so no pixels are duplicated.
struct IImage {
    QString imageId; // the cache key
    vtkSmartPointer<vtkImageData> imageData; // one slice; null means no image
    double windowWidth = 0.0;
    double windowCenter = 0.0;
    bool invert = false; // MONOCHROME1 or Presentation LUT Shape INVERSE: the display inverts grey values
    bool rgb = false;    // three components and photometric interpretation RGB
    std::int32_t numberOfComponents = 0;
    QString photometricInterpretation; // trimmed, upper case
    std::int64_t sizeInBytes = 0;      // scalar buffer size; the cost in the image cache
    IImagePrescale prescale;
    VoiFunction voiFunction = VoiFunction::Linear; // of the default window, and of one the user sets
    // The image's VOI LUT, the default picture when the image gives no window.
    std::shared_ptr<const LookupTable> voiLut;
    // A lookup table of the image that cannot be used (damaged): the image shows without it.
    bool unusableLookupTable = false;
};

// What an image's file asks for its picture: its window (or VOI LUT), VOI LUT Function and
// polarity. The view of a volume takes these of its middle image.
struct ImageDisplayDefaults {
    double windowWidth = 0.0;
    double windowCenter = 0.0;
    VoiFunction voiFunction = VoiFunction::Linear;
    std::shared_ptr<const LookupTable> voiLut;
    bool invert = false;
};
inline ImageDisplayDefaults displayDefaultsOf(const IImage& image)
{
    return {image.windowWidth, image.windowCenter, image.voiFunction, image.voiLut, image.invert};
}

// The window of an image (or volume) without one of its own, from its range of values as dcmtk's
// min-max window takes it: the lowest value black, the highest white, a flat image black.
struct MinMaxWindow {
    double width;
    double center;
};
inline MinMaxWindow minMaxWindow(double lowest, double highest)
{
    return {highest - lowest + 1.0, (lowest + highest + 1.0) * 0.5};
}

} // namespace render::cache
