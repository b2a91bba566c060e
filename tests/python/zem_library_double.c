/* Stands in for a few functions of the camera library when preloaded into a
 * Python process, so that tests can make the library answer with any status
 * and see exactly what module zem passed to it. The test sets and reads the
 * fake_* variables through ctypes. */
#include <stdarg.h>
#include <string.h>

typedef struct {
    const unsigned char *pixel_ptr;
    unsigned int image_number;
} image_record;

/* Status returned by ZEM_get_gain and ZEM_get_image. */
unsigned int fake_status;
/* Length of the text that ZEM_get_last_error reports. */
unsigned int fake_error_length = 600;
/* What ZEM_install_camera and ZEM_get_special_option received. */
unsigned int fake_install_type = 0xFFFFFFFFu;
unsigned char fake_install_word[4];
long long fake_option_input = -1;

static unsigned char pixels[24];

unsigned int ZEM_get_gain(unsigned int *gain) {
    *gain = 7;
    return fake_status;
}

unsigned int ZEM_get_last_error(char *buffer, unsigned int length) {
    /* A bounded copy of a text of fake_error_length characters 'a'..'z'. */
    unsigned int i;
    for (i = 0; i < length; ++i)
        buffer[i] = i < fake_error_length ? (char)('a' + i % 26) : '\0';
    buffer[length - 1] = '\0';
    return 0;
}

unsigned int ZEM_install_camera(int type, ...) {
    va_list args;
    unsigned int word;
    va_start(args, type);
    word = va_arg(args, unsigned int);
    va_end(args);
    fake_install_type = (unsigned int)type;
    memcpy(fake_install_word, &word, sizeof word);
    return 0;
}

unsigned int ZEM_get_special_option(const char *option, long long *value) {
    (void)option;
    fake_option_input = *value;
    *value = -5;
    return 0;
}

unsigned int ZEM_alloc_image(image_record *image) {
    image->pixel_ptr = pixels;
    return 0;
}

unsigned int ZEM_get_image_size(unsigned int *width, unsigned int *height, unsigned int *bytes) {
    if (width)
        *width = 6;
    if (height)
        *height = 4;
    if (bytes)
        *bytes = sizeof pixels;
    return 0;
}

/* The real size of the one buffer ZEM_alloc_image hands out (added with the
 * library's ZEM_get_image_buffer_size, which module zem uses when present). */
unsigned int ZEM_get_image_buffer_size(image_record *image, unsigned int *bytes) {
    if (bytes)
        *bytes = 0;
    if (!image || image->pixel_ptr != pixels || !bytes)
        return 3;
    *bytes = sizeof pixels;
    return 0;
}

unsigned int ZEM_get_image(image_record *image, unsigned int timeout_ms) {
    (void)timeout_ms;
    image->pixel_ptr = pixels;
    image->image_number = 9;
    return fake_status;
}
