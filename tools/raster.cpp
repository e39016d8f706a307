#include "raster.h"

#include <cstring>

namespace wpgtool
{

WpgHostPicture pictureOf(const Raster& raster, std::vector<uint8_t>& paletteStore)
{
    WpgHostPicture p;
    std::memset(&p, 0, sizeof p);
    p.width = raster.width;
    p.height = raster.height;
    p.pixels = raster.pixels.data();
    if (!raster.indexed) {
        p.format = raster.channels == 4 ? WPG_HOST_PIXELS_RGBA : WPG_HOST_PIXELS_RGB;
        return p;
    }
    p.format = WPG_HOST_PIXELS_PALETTE;
    paletteStore.clear();
    for (const Rgb& c : raster.palette) {
        paletteStore.insert(paletteStore.end(), {c.r, c.g, c.b});
    }
    p.paletteCount = static_cast<int32_t>(raster.palette.size());
    p.palette = paletteStore.data();
    p.paletteAlpha = raster.paletteAlpha.size() == raster.palette.size() && !raster.palette.empty()
                         ? raster.paletteAlpha.data()
                         : nullptr;
    return p;
}

}  // namespace wpgtool
