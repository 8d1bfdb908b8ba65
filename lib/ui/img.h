/*
 * Image objects: show a still image, from a binary image file read through the file-system
 * drivers (fs.h) or from an image descriptor in memory (a canvas, a display's frame buffer).
 * Opacity, recolouring and the blend mode come from the image styles. An image object is sized
 * to its image unless given a size; within a larger or smaller object the image is centred,
 * put at the top-left, or stretched to the object (nearest pixel, no smoothing). Image objects
 * can have children like any object.
 *
 * (ui_image_* reads the file format, image.h; ui_img_* is the object that shows one.)
 */
#pragma once

#include <stdbool.h>

#include "ui/image.h"
#include "ui/obj.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    UiImgAlignCenter = 0,
    UiImgAlignTopLeft,
    UiImgAlignStretch,
} UiImgInnerAlign;

/* Files larger than this are refused. */
#define UI_IMG_MAX_FILE_SIZE (1024u * 1024u)

extern const UiObjClass ui_img_class;

/* The compiled 9 x 9 one-bit glyph shown where an image file cannot be read. */
extern const UiImage ui_image_load_error;

UiObj* ui_img_alloc(UiObj* parent);

/* Reads and decodes the file; the object keeps the bytes. On failure (no such file, not an
 * image, a format the device does not draw) the object shows nothing, the reason is logged,
 * and the answer is false. A null path is a fatal check. */
bool ui_img_set_src_file(UiObj* img, const char* path);
/* Shows an image in memory, kept by pointer (it must outlive its use); null shows nothing. */
void ui_img_set_src_image(UiObj* img, const UiImage* image);
/* The image shown, or null. */
const UiImage* ui_img_get_image(const UiObj* img);

void ui_img_set_inner_align(UiObj* img, UiImgInnerAlign align);

#ifdef __cplusplus
}
#endif
