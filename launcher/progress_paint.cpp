#include "launcher/progress_paint.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cstring>

namespace orv::launcher {

namespace {

struct Rgb {
    int r, g, b;
};

struct Box {
    int left, top, right, bottom;
};

void fill(cairo_t *cr, Box box, Rgb colour) {
    cairo_set_source_rgb(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
    cairo_rectangle(cr, box.left, box.top, box.right - box.left, box.bottom - box.top);
    cairo_fill(cr);
}

// "Segoe UI" stands as DejaVu Sans here; sizes are character (em) heights.
struct Font {
    int pixels;
    PangoWeight weight;
};
constexpr Font title_font{43, static_cast<PangoWeight>(600)};
constexpr Font body_font{18, PANGO_WEIGHT_NORMAL};
constexpr Font label_font{13, PANGO_WEIGHT_MEDIUM};

enum class Layout { single_centred, single_right_top, wrapped };

void text(cairo_t *cr, Box box, Rgb colour, Font font, std::string const &content, Layout layout) {
    PangoLayout *pango = pango_cairo_create_layout(cr);
    PangoFontDescription *description = pango_font_description_from_string("DejaVu Sans");
    pango_font_description_set_absolute_size(description, font.pixels * PANGO_SCALE);
    pango_font_description_set_weight(description, font.weight);
    pango_layout_set_font_description(pango, description);
    pango_font_description_free(description);
    pango_layout_set_text(pango, content.c_str(), static_cast<int>(content.size()));
    int width = box.right - box.left;
    int height = box.bottom - box.top;
    pango_layout_set_width(pango, width * PANGO_SCALE);
    if (layout == Layout::wrapped) {
        pango_layout_set_wrap(pango, PANGO_WRAP_WORD);
        pango_layout_set_height(pango, height * PANGO_SCALE);
        pango_layout_set_ellipsize(pango, PANGO_ELLIPSIZE_END);
    } else {
        // One line: no wrapping; whatever passes the box is clipped.
        pango_layout_set_width(pango, -1);
        pango_layout_set_single_paragraph_mode(pango, TRUE);
    }
    int text_width = 0;
    int text_height = 0;
    pango_layout_get_pixel_size(pango, &text_width, &text_height);
    double x = box.left;
    double y = box.top;
    if (layout == Layout::single_centred) {
        y = box.top + (height - text_height) / 2;
    } else if (layout == Layout::single_right_top) {
        x = box.right - text_width;
    }
    cairo_save(cr);
    cairo_rectangle(cr, box.left, box.top, width, height);
    cairo_clip(cr);
    cairo_set_source_rgb(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, pango);
    cairo_restore(cr);
    g_object_unref(pango);
}

} // namespace

void paint_progress(cairo_t *cr, int width, int height, int progress, std::string const &status) {
    constexpr Rgb accent{57, 222, 201};
    fill(cr, {0, 0, width, height}, {10, 18, 25});
    fill(cr, {0, 0, width, 5}, accent);
    for (int y = 42; y < height; y += 38) {
        fill(cr, {0, y, width, y + 1}, {24, 61, 66});
    }
    text(cr, {38, 27, 620, 54}, accent, label_font, "ZEPHINE TAVI / STRATA EDITION", Layout::single_centred);
    text(cr, {36, 60, 640, 118}, {239, 248, 248}, title_font, "Project ENCORE", Layout::single_centred);
    fill(cr, {38, 125, 106, 129}, {238, 71, 159});
    text(cr, {38, 147, 638, 202}, {203, 226, 228}, body_font, status, Layout::wrapped);
    fill(cr, {38, 224, 638, 244}, {25, 49, 56});
    int end = 40 + progress * 596 / 100;
    fill(cr, {40, 226, end, 242}, accent);
    if (progress > 0) {
        fill(cr, {38 + progress * 596 / 100, 226, end, 242}, {196, 255, 247});
    }
    text(cr, {38, 252, 638, 278}, accent, label_font, std::to_string(progress) + "%", Layout::single_right_top);
    text(cr, {38, 288, 638, 319}, {143, 169, 177}, label_font, "Preparando os dados da ISO selecionada",
         Layout::single_centred);
}

// Only pango's font map is dropped: resetting cairo's or fontconfig's static
// data asserts when one of their fonts is still alive, which depends on timing.
void release_paint_caches() { pango_cairo_font_map_set_default(nullptr); }

std::vector<std::uint32_t> render_progress(int width, int height, int progress, std::string const &status) {
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t *cr = cairo_create(surface);
    paint_progress(cr, width, height, progress, status);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    unsigned char const *data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        std::memcpy(&pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width)], data + y * stride,
                    static_cast<std::size_t>(width) * 4);
    }
    cairo_surface_destroy(surface);
    return pixels;
}

} // namespace orv::launcher
