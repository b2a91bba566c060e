// Public C interface of libZEMCamera: scalar types, records, codes and the 31 camera functions.
#pragma once

/*
 * Thread binding: ZEM_install_camera binds the calling thread to the channel
 * of the new camera; every later call of that thread acts on that camera. A
 * thread that installed no camera acts on channel 0. Installing again from a
 * bound thread rebinds it to the new camera.
 *
 * Results: every function returns an eZEM_ERROR_CODE value. On failure a text
 * is stored for the calling thread, which ZEM_get_last_error returns; a
 * success leaves the stored text unchanged.
 *
 * Thread-safety: all functions are thread-safe. Per camera, ZEM_get_image
 * calls are serialised with each other, and the settings functions with each
 * other; ZEM_stop_image may be called from another thread bound to the same
 * camera to end a waiting ZEM_get_image.
 *
 * Buffers: the library allocates image buffers (ZEM_alloc_image) and frees
 * them (ZEM_free_image). A buffer is lent to the acquisition between
 * ZEM_append_image and the ZEM_get_image that hands it back, or until
 * ZEM_stop_image; otherwise the caller owns it.
 */

#if defined(__GNUC__)
#define ZEM_API __attribute__((visibility("default")))
#else
#define ZEM_API
#endif

/* In C++ the enumerations get a fixed underlying type, so that any value a
 * caller passes is a valid value of the type. */
#ifdef __cplusplus
#define ZEM_ENUM_BASE : int
#else
#define ZEM_ENUM_BASE
#endif

typedef unsigned char UINT8;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef long long INT64;

/* One image buffer lent between the library and the caller. The caller owns
 * the record; the library owns the pixels it points to. */
typedef struct sZEM_IMAGE {
    const UINT8 *pixel_ptr;
    const UINT32 image_number;
#ifdef __cplusplus
    sZEM_IMAGE() : pixel_ptr(nullptr), image_number(0) {}
    sZEM_IMAGE(const UINT8 *pixels, UINT32 number) : pixel_ptr(pixels), image_number(number) {}
#endif
} ZEM_IMAGE;

typedef struct sZEM_VERSION {
    UINT8 major;
    UINT8 minor;
    UINT8 patchlevel;
    UINT8 buildnumber;
} ZEM_VERSION;

typedef enum eZEM_ERROR_CODE ZEM_ENUM_BASE {
    ZEM_ERROR_CODE_NoError = 0,
    ZEM_ERROR_CODE_Unknown = 1,
    ZEM_ERROR_CODE_InvalidArgument = 3,
    ZEM_ERROR_CODE_InvalidCameraChannel = 4,
    ZEM_ERROR_CODE_GrabTimeOut = 5,
    ZEM_ERROR_CODE_BrokenImage = 6,
    ZEM_ERROR_CODE_ExtraErrorInformation = 100 /* text from ZEM_get_last_error */
} eZEM_ERROR_CODE;

typedef enum eZEM_TRIGGER_MODE ZEM_ENUM_BASE {
    ZEM_TRIGGER_MODE_SOFTWARE = 0,
    ZEM_TRIGGER_MODE_HARDWARE = 1,
    ZEM_TRIGGER_MODE_FREERUN = 2
} eZEM_TRIGGER_MODE;

/* Bytes per pixel: 1, 2, 4, 3. */
typedef enum eZEM_PIXEL_TYPE ZEM_ENUM_BASE {
    ZEM_PIXEL_TYPE_Y_8 = 0,
    ZEM_PIXEL_TYPE_Y_16 = 1,
    ZEM_PIXEL_TYPE_RGBX_32 = 2,
    ZEM_PIXEL_TYPE_RGB_24 = 3
} eZEM_PIXEL_TYPE;

typedef enum eZEM_PIXEL_ORDER ZEM_ENUM_BASE {
    ZEM_PIXEL_ORDER_Y = 0,
    ZEM_PIXEL_ORDER_RG = 1,
    ZEM_PIXEL_ORDER_BG = 2,
    ZEM_PIXEL_ORDER_GR = 3,
    ZEM_PIXEL_ORDER_GB = 4,
    ZEM_PIXEL_ORDER_RGB = 5
} eZEM_PIXEL_ORDER;

/* Only ZEM_CAMERA_TYPE_FILE_BMP and the GigE types 31 to 35 and 41 can be
 * installed. X_X stands for any image size. */
typedef enum eZEM_CAMERA_TYPE ZEM_ENUM_BASE {
    ZEM_CAMERA_TYPE_X_X_ORVEL_Hxx_AUTO = 0,
    ZEM_CAMERA_TYPE_X_X_ORVEL_TQx_AUTO = 1,
    ZEM_CAMERA_TYPE_752_480_ORVEL_TQx_MT9V032M = 2,
    ZEM_CAMERA_TYPE_752_480_ORVEL_TQx_MT9V032C = 3,
    ZEM_CAMERA_TYPE_1280_1024_ORVEL_TQx_EV76C560M = 4,
    ZEM_CAMERA_TYPE_1280_1024_ORVEL_TQx_EV76C560C = 5,
    ZEM_CAMERA_TYPE_1600_1200_ORVEL_TQx_EV76C570M = 6,
    ZEM_CAMERA_TYPE_1600_1200_ORVEL_TQx_EV76C570C = 7,
    ZEM_CAMERA_TYPE_2592_2048_ORVEL_TQx_NOIP3SN5000A = 8,
    ZEM_CAMERA_TYPE_2592_2048_ORVEL_TQx_NOIP3SE5000A = 9,
    ZEM_CAMERA_TYPE_2048_1_ORVEL_TQx_DR2K7 = 10,
    ZEM_CAMERA_TYPE_4096_1_ORVEL_TQx_DR4K7 = 11,
    ZEM_CAMERA_TYPE_4096_1_ORVEL_TQx_DR4K35 = 12,
    ZEM_CAMERA_TYPE_8192_1_ORVEL_TQx_DR8K35 = 13,
    ZEM_CAMERA_TYPE_2048_2_ORVEL_TQx_DR2X2K7 = 14,
    ZEM_CAMERA_TYPE_4096_2_ORVEL_TQx_DR2X4K7 = 15,
    ZEM_CAMERA_TYPE_2048_2_ORVEL_TQx_DR2X2K7_RGB = 16,
    ZEM_CAMERA_TYPE_4096_2_ORVEL_TQx_DR2X4K7_RGB = 17,
    ZEM_CAMERA_TYPE_2560_2048_ORVEL_TQx_P736M = 29,
    ZEM_CAMERA_TYPE_2560_2048_ORVEL_TQx_P736C = 30,
    ZEM_CAMERA_TYPE_640_480_ORVEL_PRXW4KTBN0720D = 18,
    ZEM_CAMERA_TYPE_4096_3008_ORVEL_TQx_IMX565M = 36,
    ZEM_CAMERA_TYPE_4096_3008_ORVEL_TQx_IMX565C = 37,
    ZEM_CAMERA_TYPE_2432_2064_ORVEL_TQx_IMX567M = 38,
    ZEM_CAMERA_TYPE_2432_2064_ORVEL_TQx_IMX567C = 39,
    ZEM_CAMERA_TYPE_4096_4_ORVEL_GL7004 = 40,
    ZEM_CAMERA_TYPE_X_X_ORVEL_WKx_AUTO = 19,
    ZEM_CAMERA_TYPE_736_480_ORVEL_WKx_MT9V032M = 20,
    ZEM_CAMERA_TYPE_736_480_ORVEL_WKx_MT9V032C = 21,
    ZEM_CAMERA_TYPE_1920_1080_ORVEL_WKx_EV2S02MB = 22,
    ZEM_CAMERA_TYPE_1920_1080_ORVEL_WKx_EV2S02MC = 23,
    ZEM_CAMERA_TYPE_2560_1936_ORVEL_WKx_EV2S05MB = 24,
    ZEM_CAMERA_TYPE_2560_1936_ORVEL_WKx_EV2S05MC = 25,
    ZEM_CAMERA_TYPE_1440_1080_ORVEL_WKx_IMX296LL = 27,
    ZEM_CAMERA_TYPE_GIGE_AUTO = 31,
    ZEM_CAMERA_TYPE_GIGE_ORVEL_WKx_EV2S02MB = 32,
    ZEM_CAMERA_TYPE_GIGE_ORVEL_WKx_EV2S02MC = 33,
    ZEM_CAMERA_TYPE_GIGE_ORVEL_WKx_EV2S05MB = 34,
    ZEM_CAMERA_TYPE_GIGE_ORVEL_WKx_EV2S05MC = 35,
    ZEM_CAMERA_TYPE_GIGE_ORVEL_TAVRIK = 41,
    ZEM_CAMERA_TYPE_FILE_BMP = 26
} eZEM_CAMERA_TYPE;

#ifdef __cplusplus
extern "C" {
#endif

/* Installs a camera and binds the calling thread to its channel (the lowest
 * free one). For the GigE types (31 to 35, 41) one more UINT32 follows: the
 * camera's IPv4 address in network byte order. Returns 100 with
 * "ZEM_install_camera(): Unknown camera type!" for types that cannot be
 * installed. A failure changes no table. */
ZEM_API UINT32 ZEM_install_camera(eZEM_CAMERA_TYPE CameraType, ...);

/* Stops and removes the caller's camera and unbinds every thread bound to
 * it. Buffers the caller has not freed stay allocated. */
ZEM_API UINT32 ZEM_uninstall_camera(void);

/* Writes the installed type: 26 for the file camera, the detected GigE type. */
ZEM_API UINT32 ZEM_get_camera_type(eZEM_CAMERA_TYPE *CameraType);

/* Copies the calling thread's last failure text (or "No error associated with
 * this thread found") into buffer, at most length bytes, always ending with a
 * NUL in the last byte. Returns 3 without storing a text when buffer is null
 * or length is below 2. */
ZEM_API UINT32 ZEM_get_last_error(char *buffer, UINT32 length);

/* Writes the library version 1.7.0.0. */
ZEM_API UINT32 ZEM_get_version(ZEM_VERSION *version);

/* Allocates one buffer of the current image size and writes its address and
 * image number 0 into the record; the first allocation starts acquisition. An
 * image of 4 GiB or more, which ZEM_get_image_size refuses too, is refused
 * with "ZEM_alloc_image(): the image size exceeds 32 bits" before anything is
 * allocated or started. */
ZEM_API UINT32 ZEM_alloc_image(ZEM_IMAGE *image);

/* Frees a buffer of this camera that the caller owns (not queued). */
ZEM_API UINT32 ZEM_free_image(ZEM_IMAGE *image);

/* Lends a buffer of this camera that the caller owns to the acquisition; waits
 * while ZEM_save_image writes the buffer out. */
ZEM_API UINT32 ZEM_append_image(ZEM_IMAGE *image);

/* Waits up to TimeOut_ms for the next filled buffer and writes its address and
 * image number into the record. Returns 5 when the time-out passes. Only a
 * buffer handed out with an image goes back to the caller: after a time-out or
 * a failure every queued buffer stays queued, also one the record names. */
ZEM_API UINT32 ZEM_get_image(ZEM_IMAGE *image, UINT32 TimeOut_ms);

/* Writes the buffer's completion time stamp (0 for the cameras supported). */
ZEM_API UINT32 ZEM_get_timestamp(ZEM_IMAGE *image, UINT64 *timestamp);

/* Software trigger: lets one ZEM_get_image deliver one image. */
ZEM_API UINT32 ZEM_trigger_image(void);

/* Stops acquisition; the caller owns every buffer again. */
ZEM_API UINT32 ZEM_stop_image(void);

/* Writes a buffer of this camera that the caller owns (not queued) as a BMP
 * file, with the area size, pixel type and pixel order it was allocated with
 * (not the current area of interest). */
ZEM_API UINT32 ZEM_save_image(ZEM_IMAGE *image, const char *filename);

/* Sets the area of interest by inclusive corners, and the pixel type. */
ZEM_API UINT32 ZEM_set_aoi(UINT32 x1, UINT32 y1, UINT32 x2, UINT32 y2, eZEM_PIXEL_TYPE pixel_type);
ZEM_API UINT32 ZEM_get_aoi(UINT32 *x1, UINT32 *y1, UINT32 *x2, UINT32 *y2,
                           eZEM_PIXEL_TYPE *pixel_type);

/* Sets the area of interest by origin and size; only scan count 1 is supported. */
ZEM_API UINT32 ZEM_set_scan_param(UINT32 scan_x, UINT32 scan_y, UINT32 scan_width,
                                  UINT32 scan_height, UINT32 image_scan_count,
                                  eZEM_PIXEL_TYPE pixel_type);
/* Any pointer may be null and is then skipped. */
ZEM_API UINT32 ZEM_get_scan_param(UINT32 *scan_x, UINT32 *scan_y, UINT32 *scan_width,
                                  UINT32 *scan_height, UINT32 *image_scan_count,
                                  eZEM_PIXEL_TYPE *pixel_type);

ZEM_API UINT32 ZEM_get_pixel_order(eZEM_PIXEL_ORDER *pixel_order);

/* Width, height and byte size of one image; any pointer may be null. */
ZEM_API UINT32 ZEM_get_image_size(UINT32 *width, UINT32 *height, UINT32 *size_bytes);

/* Writes the size in bytes of an image buffer that ZEM_alloc_image of the
 * calling thread's camera allocated and that has not been freed (a GigE
 * camera's buffers may be larger than ZEM_get_image_size reports). Returns 4
 * for an empty channel, 3 when image, its pixel_ptr or size_bytes is null or
 * when pixel_ptr is not such a buffer; *size_bytes is 0 on failure. Takes the
 * camera's settings lock. */
ZEM_API UINT32 ZEM_get_image_buffer_size(ZEM_IMAGE *image, UINT32 *size_bytes);
#define ZEM_HAS_IMAGE_BUFFER_SIZE 1

ZEM_API UINT32 ZEM_set_trigger_mode(eZEM_TRIGGER_MODE trigger_mode);
ZEM_API UINT32 ZEM_get_trigger_mode(eZEM_TRIGGER_MODE *trigger_mode);

/* Normalised black level and gains: 0 to 1023. */
ZEM_API UINT32 ZEM_set_black(UINT32 black);
ZEM_API UINT32 ZEM_get_black(UINT32 *black);
ZEM_API UINT32 ZEM_set_gain(UINT32 gain);
ZEM_API UINT32 ZEM_get_gain(UINT32 *gain);
ZEM_API UINT32 ZEM_set_gain_rgb(UINT32 gain_red, UINT32 gain_green, UINT32 gain_blue);
ZEM_API UINT32 ZEM_get_gain_rgb(UINT32 *gain_red, UINT32 *gain_green, UINT32 *gain_blue);

/* Exposure time in microseconds; 0 is refused. */
ZEM_API UINT32 ZEM_set_shutter_time(UINT32 shutter_time_us);
ZEM_API UINT32 ZEM_get_shutter_time(UINT32 *shutter_time_us);

/* Named options of the camera (for the file camera "FilePath:<directory>",
 * "FileName:<regular expression>" and "FileCount"). The value of
 * ZEM_get_special_option may also carry an input. */
ZEM_API UINT32 ZEM_set_special_option(const char *option, INT64 arg);
ZEM_API UINT32 ZEM_get_special_option(const char *option, INT64 *arg);

#ifdef __cplusplus
}
#endif
