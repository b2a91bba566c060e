// GenAPI_GigE_EV2S0xM: the camera model of the maker's GigE Vision cameras over their registers.
#pragma once

#include <memory>

#include "genapi_camera.h"
#include "gige/gige_physical_layer.h"

namespace ZEM {

// Maps the C API's settings onto the camera's own 32-bit registers from 0xA000
// (through the layer's READREG and WRITEREG) and checks areas of interest,
// trigger modes and colour settings against the camera's pixel format.
//
// Installation leaves the camera in software trigger mode with its current area
// of interest. The first allocated buffer prepares the stream and then starts
// acquisition (0xA004 = 1); nothing stops it again.
//
// Thread-safety: as GenAPICamera; every register access is one transaction of
// the layer, which serialises them with the heartbeat and the stream set-up.
class GenAPI_GigE_EV2S0xM : public GenAPICamera {
public:
    // Reads the area of interest and pixel format, sets the limits of the area and
    // software trigger mode. Takes the layer; a failure deletes it and passes on.
    GenAPI_GigE_EV2S0xM(std::unique_ptr<GigEPhysicalLayer> layer, eZEM_CAMERA_TYPE detectedType);

    void ZEM_alloc_image(ZEM_IMAGE &image) override;
    void ZEM_trigger_image() override;
    void ZEM_set_aoi(UINT32 x1, UINT32 y1, UINT32 x2, UINT32 y2,
                     eZEM_PIXEL_TYPE pixelType) override;
    void ZEM_get_aoi(UINT32 *x1, UINT32 *y1, UINT32 *x2, UINT32 *y2,
                     eZEM_PIXEL_TYPE *pixelType) override;
    void ZEM_get_pixel_order(eZEM_PIXEL_ORDER *pixelOrder) override;
    void ZEM_set_trigger_mode(eZEM_TRIGGER_MODE mode) override;
    void ZEM_set_black(UINT32 value) override;
    void ZEM_get_black(UINT32 *value) override;
    void ZEM_set_gain(UINT32 value) override;
    void ZEM_get_gain(UINT32 *value) override;
    void ZEM_set_gain_rgb(UINT32 red, UINT32 green, UINT32 blue) override;
    void ZEM_get_gain_rgb(UINT32 *red, UINT32 *green, UINT32 *blue) override;
    void ZEM_set_shutter_time(UINT32 microseconds) override;
    void ZEM_get_shutter_time(UINT32 *microseconds) override;
    void ZEM_set_special_option(const char *name, INT64 value) override;
    void ZEM_get_special_option(const char *name, INT64 *value) override;

private:
    // The colour check of the RGB gains: fails with `failure` on a Mono8 camera.
    void RequireColourFormat(const char *failure);

    GigEPhysicalLayer *gige_; // the base's layer
    UINT32 maximumWidth_ = 0;
    UINT32 maximumHeight_ = 0;
    eZEM_PIXEL_TYPE pixelType_ = ZEM_PIXEL_TYPE_Y_8;
};

} // namespace ZEM
