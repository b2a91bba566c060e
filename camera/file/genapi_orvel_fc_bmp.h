// GenAPI_Orvel_FC_BMP: the file camera's model over FCBMPPhysicalLayer.
#pragma once

#include <memory>

#include "file/fcbmp_physical_layer.h"
#include "genapi_camera.h"

namespace ZEM {

// The camera model of ZEM_CAMERA_TYPE_FILE_BMP. Installation leaves it in
// software trigger mode. Exposure, gain and black level are accepted and
// ignored; their getters report 0. Once buffers exist the area of interest
// may move but keeps its size and pixel type.
//
// Thread-safety: as GenAPICamera.
class GenAPI_Orvel_FC_BMP : public GenAPICamera {
public:
    explicit GenAPI_Orvel_FC_BMP(std::unique_ptr<FCBMPPhysicalLayer> layer);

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
    FCBMPPhysicalLayer &FileLayer();
};

} // namespace ZEM
