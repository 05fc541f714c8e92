// Draws the dialog's logo and the program icon. Run at build time; the output depends on
// nothing but this file, so every build gets the same bytes.
//
//   draw-pictures logo <out.bmp>          285 x 34, 24-bit uncompressed Windows BMP
//   draw-pictures icon <size> <out.png>   size x size, RGBA PNG
//
// The logo is the panel's red with "VORLA OSTREL 3" in a dot-matrix face, like the text on
// the instrument's own display, and a waveform mark in front; the icon is that mark on a
// rounded red tile. Edges are anti-aliased by supersampling.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace
{
struct Rgb
{
    double r, g, b;
};

constexpr Rgb kPanelRed{0xb3, 0x15, 0x15};
constexpr Rgb kDeepRed{0x7a, 0x0c, 0x0c};
constexpr Rgb kIvory{0xf6, 0xee, 0xe3};
constexpr Rgb kGold{0xf2, 0xc1, 0x4e};

Rgb Mix(Rgb under, Rgb over, double alpha)
{
    return {under.r + (over.r - under.r) * alpha, under.g + (over.g - under.g) * alpha,
            under.b + (over.b - under.b) * alpha};
}

uint8_t Byte(double v)
{
    return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// Coverage of a shape over one pixel, from an n x n grid of samples.
double Coverage(double x, double y, const std::function<bool(double, double)>& inside, int n = 4)
{
    int hits = 0;
    for (int sy = 0; sy < n; ++sy)
        for (int sx = 0; sx < n; ++sx)
            if (inside(x + (sx + 0.5) / n, y + (sy + 0.5) / n))
                ++hits;
    return static_cast<double>(hits) / (n * n);
}

// 5 x 7 dot-matrix glyphs, top row first.
const std::array<const char*, 7>* Glyph(char c)
{
    static const std::array<const char*, 7> V{"X...X", "X...X", "X...X", "X...X", "X...X", ".X.X.", "..X.."};
    static const std::array<const char*, 7> O{".XXX.", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."};
    static const std::array<const char*, 7> R{"XXXX.", "X...X", "X...X", "XXXX.", "X.X..", "X..X.", "X...X"};
    static const std::array<const char*, 7> L{"X....", "X....", "X....", "X....", "X....", "X....", "XXXXX"};
    static const std::array<const char*, 7> A{".XXX.", "X...X", "X...X", "XXXXX", "X...X", "X...X", "X...X"};
    static const std::array<const char*, 7> S{".XXXX", "X....", "X....", ".XXX.", "....X", "....X", "XXXX."};
    static const std::array<const char*, 7> T{"XXXXX", "..X..", "..X..", "..X..", "..X..", "..X..", "..X.."};
    static const std::array<const char*, 7> E{"XXXXX", "X....", "X....", "XXXX.", "X....", "X....", "XXXXX"};
    static const std::array<const char*, 7> Three{"XXXX.", "....X", "....X", ".XXX.", "....X", "....X", "XXXX."};
    switch (c)
    {
    case 'V': return &V;
    case 'O': return &O;
    case 'R': return &R;
    case 'L': return &L;
    case 'A': return &A;
    case 'S': return &S;
    case 'T': return &T;
    case 'E': return &E;
    case '3': return &Three;
    default: return nullptr;
    }
}

struct Dot
{
    double cx, cy, radius;
};

// The dots of a text in the dot-matrix face; pitch is the distance between dot centres.
std::vector<Dot> TextDots(const std::string& text, double left, double top, double pitch)
{
    std::vector<Dot> dots;
    double x = left;
    for (char c : text)
    {
        if (c == ' ')
        {
            x += 3 * pitch;
            continue;
        }
        const auto* glyph = Glyph(c);
        if (glyph == nullptr)
            continue;
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
                if ((*glyph)[static_cast<size_t>(row)][col] == 'X')
                    dots.push_back({x + (col + 0.5) * pitch, top + (row + 0.5) * pitch, pitch * 0.46});
        x += 6 * pitch;
    }
    return dots;
}

double TextWidth(const std::string& text, double pitch)
{
    double width = 0;
    for (char c : text)
        width += (c == ' ' ? 3 : 6) * pitch;
    return width - pitch;  // no gap after the last glyph
}

// The waveform mark: one period of a sine that sharpens into a saw, as a stroke.
bool OnWave(double x, double y, double left, double width, double midY, double amplitude, double halfStroke)
{
    if (x < left - halfStroke || x > left + width + halfStroke)
        return false;
    for (int i = 0; i <= 200; ++i)
    {
        const double t = i / 200.0;
        const double phase = 2 * std::numbers::pi * t;
        const double shape = std::sin(phase) + 0.35 * std::sin(2 * phase) + 0.12 * std::sin(3 * phase);
        const double px = left + t * width;
        const double py = midY - amplitude * shape / 1.25;
        if ((x - px) * (x - px) + (y - py) * (y - py) <= halfStroke * halfStroke)
            return true;
    }
    return false;
}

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

std::vector<uint8_t> DrawLogo()
{
    constexpr int kWidth = 285;
    constexpr int kHeight = 34;
    const std::string text = "VORLA OSTREL 3";
    constexpr double kPitch = 3.0;
    constexpr double kTextLeft = 50.0;
    const double textTop = (kHeight - 7 * kPitch) / 2;
    const std::vector<Dot> dots = TextDots(text, kTextLeft, textTop, kPitch);

    auto onText = [&](double x, double y) {
        for (const Dot& d : dots)
            if ((x - d.cx) * (x - d.cx) + (y - d.cy) * (y - d.cy) <= d.radius * d.radius)
                return true;
        return false;
    };
    auto onWave = [](double x, double y) { return OnWave(x, y, 8, 32, 17, 10, 1.3); };

    std::vector<Rgb> pixels(static_cast<size_t>(kWidth * kHeight));
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
        {
            Rgb c = kPanelRed;
            // A thin darker rule under the text ties it to the panel.
            if (y == kHeight - 3 && x >= kTextLeft && x < kTextLeft + TextWidth(text, kPitch))
                c = Mix(c, kDeepRed, 0.8);
            c = Mix(c, kGold, Coverage(x, y, onWave));
            c = Mix(c, kIvory, Coverage(x, y, onText));
            pixels[static_cast<size_t>(y * kWidth + x)] = c;
        }

    // BMP: rows bottom-up, BGR, each row padded to four bytes.
    const uint32_t rowBytes = (kWidth * 3 + 3) & ~3u;
    const uint32_t imageBytes = rowBytes * kHeight;
    std::vector<uint8_t> out;
    out.push_back('B');
    out.push_back('M');
    Put32(out, 54 + imageBytes);
    Put32(out, 0);
    Put32(out, 54);
    Put32(out, 40);  // BITMAPINFOHEADER
    Put32(out, kWidth);
    Put32(out, kHeight);
    Put16(out, 1);
    Put16(out, 24);
    Put32(out, 0);  // BI_RGB
    Put32(out, imageBytes);
    Put32(out, 2835);  // 72 dpi
    Put32(out, 2835);
    Put32(out, 0);
    Put32(out, 0);
    for (int y = kHeight - 1; y >= 0; --y)
    {
        uint32_t written = 0;
        for (int x = 0; x < kWidth; ++x)
        {
            const Rgb& c = pixels[static_cast<size_t>(y * kWidth + x)];
            out.push_back(Byte(c.b));
            out.push_back(Byte(c.g));
            out.push_back(Byte(c.r));
            written += 3;
        }
        for (; written < rowBytes; ++written)
            out.push_back(0);
    }
    return out;
}

uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0)
{
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
    {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void PutBE32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

void PngChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data)
{
    PutBE32(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    PutBE32(out, Crc32(typed.data(), typed.size()));
}

// A PNG with a zlib stream of stored (uncompressed) blocks: small icons, no library needed.
std::vector<uint8_t> EncodePng(int width, int height, const std::vector<uint8_t>& rgba)
{
    std::vector<uint8_t> raw;
    for (int y = 0; y < height; ++y)
    {
        raw.push_back(0);  // filter: none
        const auto row = rgba.begin() + static_cast<long>(y) * width * 4;
        raw.insert(raw.end(), row, row + width * 4);
    }
    std::vector<uint8_t> z{0x78, 0x01};
    for (size_t pos = 0; pos < raw.size() || pos == 0;)
    {
        const size_t n = std::min<size_t>(65535, raw.size() - pos);
        const bool last = pos + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + n));
        pos += n;
        if (last)
            break;
    }
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw)
    {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    PutBE32(z, (b << 16) | a);

    std::vector<uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    PutBE32(header, static_cast<uint32_t>(width));
    PutBE32(header, static_cast<uint32_t>(height));
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace
    PngChunk(out, "IHDR", header);
    PngChunk(out, "IDAT", z);
    PngChunk(out, "IEND", {});
    return out;
}

std::vector<uint8_t> DrawIcon(int size)
{
    const double s = size;
    const double radius = s * 0.2;
    const double inset = s * 0.04;
    auto onTile = [&](double x, double y) {
        const double lo = inset + radius;
        const double hi = s - inset - radius;
        const double cx = std::clamp(x, lo, hi);
        const double cy = std::clamp(y, lo, hi);
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
    };
    auto onWave = [&](double x, double y) {
        return OnWave(x, y, s * 0.17, s * 0.66, s * 0.5, s * 0.26, std::max(1.2, s * 0.045));
    };

    std::vector<uint8_t> rgba;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
        {
            const double tile = Coverage(x, y, onTile);
            // Lighter at the top, like light falling on the instrument's panel.
            Rgb c = Mix(kPanelRed, kDeepRed, std::clamp((y / s - 0.3) * 0.9, 0.0, 0.6));
            c = Mix(c, kGold, Coverage(x, y, onWave));
            rgba.insert(rgba.end(), {Byte(c.r), Byte(c.g), Byte(c.b), Byte(255 * tile)});
        }
    return EncodePng(size, size, rgba);
}

bool Write(const char* path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "logo") == 0)
        return Write(argv[2], DrawLogo()) ? 0 : 1;
    if (argc == 4 && std::strcmp(argv[1], "icon") == 0)
    {
        const int size = std::atoi(argv[2]);
        if (size >= 16 && size <= 512)
            return Write(argv[3], DrawIcon(size)) ? 0 : 1;
    }
    std::fprintf(stderr, "usage: %s logo OUT.bmp | icon SIZE OUT.png\n", argv[0]);
    return 2;
}
