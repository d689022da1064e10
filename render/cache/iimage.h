#pragma once

#include <QString>

#include <vtkImageData.h>
#include <vtkSmartPointer.h>

#include <cstdint>
#include <optional>

namespace render::cache {

// The values prescaling used.
struct IImagePrescaleParameters {
    QString modality;
    double rescaleSlope = 1.0;
    double rescaleIntercept = 0.0;
    std::optional<double> suvFactor; // PET only
};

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
    bool invert = false; // MONOCHROME1: the display inverts grey values
    bool rgb = false;    // three components and photometric interpretation RGB
    std::int32_t numberOfComponents = 0;
    QString photometricInterpretation; // trimmed, upper case
    std::int64_t sizeInBytes = 0;      // scalar buffer size; the cost in the image cache
    IImagePrescale prescale;
};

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
