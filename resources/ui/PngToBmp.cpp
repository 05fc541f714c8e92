// Converts a PNG (the logo as rsvg-convert renders it) into the 24-bit uncompressed Windows
// BMP that the dialog's layout names. Run at build time:
//
//   png-to-bmp IN.png OUT.bmp WIDTH HEIGHT
//
// The picture must have the size given, so that a changed drawing cannot silently give the
// dialog a logo of another size. Transparent parts are laid over black.
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace
{
void Put16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// bgr: rows top-down, three bytes per pixel in B, G, R order.
std::vector<uint8_t> EncodeBmp(uint32_t width, uint32_t height, const std::vector<uint8_t>& bgr)
{
    const uint32_t rowBytes = (width * 3 + 3) & ~3u;
    const uint32_t imageBytes = rowBytes * height;
    std::vector<uint8_t> out{'B', 'M'};
    Put32(out, 54 + imageBytes);
    Put32(out, 0);
    Put32(out, 54);  // pixel data after the two headers
    Put32(out, 40);  // BITMAPINFOHEADER
    Put32(out, width);
    Put32(out, height);  // positive: rows bottom-up
    Put16(out, 1);
    Put16(out, 24);
    Put32(out, 0);  // BI_RGB, uncompressed
    Put32(out, imageBytes);
    Put32(out, 2835);  // 72 dpi
    Put32(out, 2835);
    Put32(out, 0);
    Put32(out, 0);
    for (uint32_t y = height; y-- > 0;)
    {
        const auto row = bgr.begin() + static_cast<std::ptrdiff_t>(y * width * 3);
        out.insert(out.end(), row, row + static_cast<std::ptrdiff_t>(width * 3));
        out.resize(out.size() + (rowBytes - width * 3), 0);
    }
    return out;
}

bool ParseSize(const char* text, uint32_t& value)
{
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || v == 0 || v > 4096)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}
}

int main(int argc, char** argv)
{
    uint32_t width = 0;
    uint32_t height = 0;
    if (argc != 5 || !ParseSize(argv[3], width) || !ParseSize(argv[4], height))
    {
        std::fprintf(stderr, "usage: %s IN.png OUT.bmp WIDTH HEIGHT\n", argv[0]);
        return 2;
    }

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, argv[1]) == 0)
    {
        std::fprintf(stderr, "%s: %s\n", argv[1], image.message);
        return 1;
    }
    if (image.width != width || image.height != height)
    {
        std::fprintf(stderr, "%s: %u x %u pixels, expected %u x %u\n", argv[1], image.width, image.height,
                     width, height);
        png_image_free(&image);
        return 1;
    }
    image.format = PNG_FORMAT_BGR;
    std::vector<uint8_t> bgr(PNG_IMAGE_SIZE(image));
    const png_color black{0, 0, 0};
    if (png_image_finish_read(&image, &black, bgr.data(), 0, nullptr) == 0)
    {
        std::fprintf(stderr, "%s: %s\n", argv[1], image.message);
        png_image_free(&image);
        return 1;
    }

    const std::vector<uint8_t> bmp = EncodeBmp(width, height, bgr);
    const std::string partial = std::string(argv[2]) + ".part";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bmp.data()), static_cast<std::streamsize>(bmp.size()));
        if (!out.flush())
        {
            std::fprintf(stderr, "%s: cannot write\n", partial.c_str());
            return 1;
        }
    }
    if (std::rename(partial.c_str(), argv[2]) != 0)
    {
        std::fprintf(stderr, "%s: cannot write\n", argv[2]);
        return 1;
    }
    return 0;
}
