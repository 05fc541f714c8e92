// What a device says of itself (its serial number, product and vendor names, version texts) made
// fit to show: control characters become visible escapes (\x1B, \r, \n, \u009B), so that a
// device can neither move the cursor, clear a line nor start a line of its own in a terminal, a
// window or the trace. Everything else, UTF-8 included, stays as it is.
#pragma once

#include <wx/string.h>

#include <string>
#include <string_view>

std::string ShownDeviceText(std::string_view raw);
inline std::string ShownDeviceText(const std::string& raw) { return ShownDeviceText(std::string_view(raw)); }
wxString ShownDeviceText(const wxString& raw);
