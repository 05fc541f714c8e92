/*
 * Copies the text byte by byte, replacing control characters with escapes; the wxString form goes
 * through UTF-8 to share the same rules.
 */
#include "update/DeviceText.h"

#include <cstdio>

std::string ShownDeviceText(std::string_view raw)
{
    std::string shown;
    shown.reserve(raw.size());
    for (size_t k = 0; k < raw.size(); ++k)
    {
        // Where char is signed, bytes from 0x80 up would be negative, pass the c < 0x20 test and
        // break ordinary UTF-8 text.
        const auto c = static_cast<unsigned char>(raw[k]);
        char escape[8] = {};
        if (c == '\r')
            shown += "\\r";
        else if (c == '\n')
            shown += "\\n";
        else if (c == '\t')
            shown += "\\t";
        else if (c < 0x20 || c == 0x7F)
        {
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            shown += escape;
        }
        // The C1 controls (U+0080 to U+009F) in UTF-8: a terminal may take U+009B for ESC [.
        else if (c == 0xC2 && k + 1 < raw.size() && static_cast<unsigned char>(raw[k + 1]) >= 0x80 &&
                 static_cast<unsigned char>(raw[k + 1]) <= 0x9F)
        {
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned char>(raw[k + 1]));
            shown += escape;
            ++k;
        }
        else
            shown += static_cast<char>(c);
    }
    return shown;
}

wxString ShownDeviceText(const wxString& raw)
{
    return wxString::FromUTF8(ShownDeviceText(std::string_view(raw.utf8_string())));
}
