#pragma once

#include "render/cache/iimage.h"

#include <QList>
#include <QString>

#include <vtkImageData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace render::cache {

// Images of a series left out of its volume because they are not of what the volume shows: each
// counted under the first way it differs from the images most positions hold.
struct LeftOutByIdentity {
    int study = 0;    // another patient or study
    int frame = 0;    // another frame of reference: its positions are in other coordinates
    int modality = 0; // another modality
    int echo = 0;
    int phase = 0;    // another temporal position
    int bValue = 0;
    // Pixels the volume's block cannot hold beside the others' (colour among grey, stored values
    // among rescaled ones): not what the image shows, but as much a reason it is not a slice.
    int pixelForm = 0;

    int total() const { return study + frame + modality + echo + phase + bValue + pixelForm; }
    bool operator==(const LeftOutByIdentity&) const = default;
};

// A volume built from the slices of one series. A plain value: copies share the
// voxel block and the implicitly shared strings.
struct IImageVolume {
    QString volumeId;
    QList<QString> imageIds; // slice k of imageData comes from imageIds[k]
    vtkSmartPointer<vtkImageData> imageData;
    std::array<std::int32_t, 3> dimensions{0, 0, 0}; // columns, rows, slices
    std::array<double, 3> spacing{1.0, 1.0, 1.0};    // column, row, between slices
    std::array<double, 3> origin{0.0, 0.0, 0.0};     // world position of voxel (0, 0, 0)
    // Column by column: world directions of increasing column, row and slice index.
    std::array<double, 9> direction{1, 0, 0, 0, 1, 0, 0, 0, 1};
    QString frameOfReferenceUID;
    QString modality;
    std::optional<IImagePrescale> prescale;
    std::int64_t sizeInBytes = 0; // voxel bytes; the cost in the volume cache
    // How the volume differs from the plain stack of the series' images: images not in it
    // (another orientation or size, a repeated position, a later phase), and a grid of its own
    // (uneven spacing or gantry tilt). imageIds then name the image nearest each grid slice.
    int leftOutImages = 0;
    bool resampled = false;
    bool tiltCorrected = false;
    // A slice's Modality or VOI LUT is damaged: the volume's values, or its default picture, do
    // without it, as each image's own view does.
    bool unusableLookupTable = false;
    // The picture of the image at the middle of imageIds, as it was when the volume was built:
    // the volume's default picture while the image cache no longer holds that image.
    std::optional<ImageDisplayDefaults> middleImageDisplay;
    // Of leftOutImages: images without a usable place of their own, and images far from the rest.
    int leftOutUnplaced = 0;
    int leftOutFar = 0;
    // Stretches along the slice normal with no image, left empty (world positions along the
    // normal of the images on either side).
    std::vector<std::array<double, 2>> missingStretches;
    // Of leftOutImages: images of another patient, study, frame of reference, modality, echo, phase
    // or b-value than the volume's.
    LeftOutByIdentity leftOutIdentity;
};

enum class VolumeOrientation { Axial = 0, Coronal = 1, Sagittal = 2 };

// "Axial", "Coronal", "Sagittal", or "Unknown" for any other value.
QString volumeOrientationName(VolumeOrientation orientation);

} // namespace render::cache
