/*
 * Hands out three embedded byte blocks as spans without copying them. Each block lies between a
 * pair of C-linkage symbols, the end one marking the address just past the last byte.
 */
#include "resources/ui/UiResources.h"

extern "C" const uint8_t ostrel_ui_layout_begin[];
extern "C" const uint8_t ostrel_ui_layout_end[];
extern "C" const uint8_t ostrel_ui_logo_begin[];
extern "C" const uint8_t ostrel_ui_logo_end[];
extern "C" const uint8_t ostrel_ui_icon_begin[];
extern "C" const uint8_t ostrel_ui_icon_end[];

namespace UiResources
{
std::span<const uint8_t> Layout()
{
    return {ostrel_ui_layout_begin, ostrel_ui_layout_end};
}

std::span<const uint8_t> Logo()
{
    return {ostrel_ui_logo_begin, ostrel_ui_logo_end};
}

std::span<const uint8_t> Icon()
{
    return {ostrel_ui_icon_begin, ostrel_ui_icon_end};
}
}
