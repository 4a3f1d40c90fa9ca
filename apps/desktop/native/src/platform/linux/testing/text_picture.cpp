/*
 * Draws the text onto an in-memory cairo surface through a Pango layout and collects the encoded
 * PNG in a byte buffer. The colour set before the layout is shown is the one the glyphs get, so
 * the white background has to be painted first.
 */
#include "platform/linux/testing/text_picture.hpp"

#include <pango/pangocairo.h>

namespace quorvel::linux_desktop::testing {

namespace {

// Cairo hands over the PNG in several pieces, so each call appends to the buffer behind closure.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<Bytes*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

Bytes render_text_png(const TextPicture& picture) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(picture.width),
                                                          static_cast<int>(picture.height));
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.12, 0.12, 0.14);

    // A font map of its own, dropped at the end: the shared one lives on in thread-local storage.
    PangoFontMap* font_map = pango_cairo_font_map_new();
    PangoContext* context = pango_font_map_create_context(font_map);
    pango_cairo_update_context(cr, context);
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* font = pango_font_description_from_string(picture.font.c_str());
    // An absolute size is in Pango units per pixel, independent of the font map's resolution: 18
    // pixels become 18 * 1024 = 18432.
    pango_font_description_set_absolute_size(font, picture.pixel_size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    // The margin is taken off both sides: 400 wide with margin 12 leaves 376 pixels for a line.
    pango_layout_set_width(layout, (static_cast<int>(picture.width) - 2 * picture.margin) * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_text(layout, picture.text.c_str(), static_cast<int>(picture.text.size()));
    cairo_move_to(cr, picture.margin, picture.margin);
    pango_cairo_show_layout(cr, layout);

    Bytes png;
    cairo_surface_flush(surface);
    cairo_surface_write_to_png_stream(surface, append_png, &png);
    pango_font_description_free(font);
    g_object_unref(layout);
    g_object_unref(context);
    g_object_unref(font_map);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return png;
}

}  // namespace quorvel::linux_desktop::testing
