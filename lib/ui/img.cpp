/* Image objects, their file sources and the load-error glyph. */
#include "ui/img.h"

#include "ui/draw.h"
#include "ui/fs.h"
#include "ui_private.h"

namespace {

/* A box with a cross, white on transparent: plainly "no picture" at 9 x 9 pixels. */
const uint8_t load_error_palette[8] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t load_error_pixels[18] = {
    0xFF, 0x80,  // #########
    0xC1, 0x80,  // ##.....##
    0xA2, 0x80,  // #.#...#.#
    0x94, 0x80,  // #..#.#..#
    0x88, 0x80,  // #...#...#
    0x94, 0x80,  // #..#.#..#
    0xA2, 0x80,  // #.#...#.#
    0xC1, 0x80,  // ##.....##
    0xFF, 0x80,  // #########
};

// src is null, &decoded for a file, or a caller's image; file_bytes is owned and freed by
// drop_file, and decoded points into it.
struct UiImg {
    UiObj obj;
    const UiImage* src;
    UiImage decoded; /* of file_bytes */
    uint8_t* file_bytes;
    uint8_t inner_align;
};

UiImg* as_img(const UiObj* obj) {
    vemi_check(obj && ui_obj_is_kind_of(obj, &ui_img_class), "not an image");
    // The class check admits subclasses; const is cast away so getters and setters share one
    // helper.
    return (UiImg*)const_cast<UiObj*>(obj);
}

void drop_file(UiImg* img) {
    free(img->file_bytes);
    img->file_bytes = nullptr;
}

void set_src(UiImg* img, const UiImage* image) {
    // Invalidates before src changes so the old image's area is redrawn; the layout goes dirty
    // because the content size follows src.
    ui_obj_invalidate(&img->obj);
    img->src = image;
    ui_obj_mark_layout_dirty(&img->obj);
}

void img_destructor(const UiObjClass*, UiObj* obj) {
    drop_file((UiImg*)obj);
}

void img_content_size(UiObj* obj, int32_t, int32_t* w, int32_t* h) {
    // 0 x 0 when there is no image, so an empty object sized to its content collapses.
    const UiImage* src = ((UiImg*)obj)->src;
    *w = src ? src->width : 0;
    *h = src ? src->height : 0;
}

void img_draw(UiObj* obj, const UiDrawContext* context) {
    UiImg* img = (UiImg*)obj;
    if (!img->src) return;
    UiArea content;
    ui_layout_content_area(obj, &content);
    UiArea area = content;
    int32_t w = img->src->width, h = img->src->height;
    // Stretch leaves area as the whole content area.
    if (img->inner_align == UiImgAlignTopLeft) {
        area = ui_area_make(content.x1, content.y1, w, h);
    } else if (img->inner_align == UiImgAlignCenter) {
        // Example: content 100 wide from x 0 and a 9-wide image: 0 + 50 - 4 = 46.
        area = ui_area_make(content.x1 + ui_area_get_width(&content) / 2 - w / 2,
                            content.y1 + ui_area_get_height(&content) / 2 - h / 2, w, h);
    }
    if (ui_area_is_empty(&area)) return;
    ui_refresh_draw_image(obj, context, &area, img->src);
}

}  // namespace

// Stride 2 is the minimum for 9 one-bit pixels, and the 8-byte palette is the 4 << 1 bytes an I1
// image carries.
const UiImage ui_image_load_error = {
    UiImageFormatI1, 0, 9, 9, 2, load_error_palette, load_error_pixels,
};

const UiObjClass ui_img_class = {
    .base_class = &ui_obj_class,
    .constructor_cb = nullptr,
    .destructor_cb = img_destructor,
    .event_cb = nullptr,
    .draw_cb = img_draw,
    .content_size_cb = img_content_size,
    .width_def = UI_SIZE_CONTENT,
    .height_def = UI_SIZE_CONTENT,
    .instance_size = sizeof(UiImg),
    .name = "img",
};

UiObj* ui_img_alloc(UiObj* parent) {
    return ui_obj_alloc_class(&ui_img_class, parent);
}

bool ui_img_set_src_file(UiObj* obj, const char* path) {
    UiImg* img = as_img(obj);
    vemi_check(path);
    // src is cleared before the bytes are freed, so it never points at a descriptor over freed
    // memory; on any failure below it stays null.
    set_src(img, nullptr);
    drop_file(img);
    uint8_t* bytes;
    uint32_t size;
    UiFsResult r = ui_fs_read_file(path, UI_IMG_MAX_FILE_SIZE, &bytes, &size);
    if (r != UiFsResultOk) {
        ui_log(UiLogLevelWarn, "image %s: cannot read it (%d)", path, (int)r);
        return false;
    }
    UiImageStatus status = ui_image_decode(bytes, size, &img->decoded);
    if (status != UiImageStatusOk) {
        ui_log(UiLogLevelWarn, "image %s: %s", path, ui_image_status_get_text(status));
        // The read buffer is not kept after a decode error, so file_bytes stays null.
        free(bytes);
        return false;
    }
    img->file_bytes = bytes;
    set_src(img, &img->decoded);
    return true;
}

void ui_img_set_src_image(UiObj* obj, const UiImage* image) {
    UiImg* img = as_img(obj);
    // Any file read before is dropped, since the object now shows the caller's image.
    drop_file(img);
    set_src(img, image);
}

const UiImage* ui_img_get_image(const UiObj* obj) {
    return as_img(obj)->src;
}

void ui_img_set_inner_align(UiObj* obj, UiImgInnerAlign align) {
    UiImg* img = as_img(obj);
    vemi_check(align <= UiImgAlignStretch);
    img->inner_align = (uint8_t)align;
    // Only redrawn, not re-laid out: the alignment does not change the content size.
    ui_obj_invalidate(obj);
}
