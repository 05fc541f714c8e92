/*
 * Maps codes 1 to 7 to translated texts; the table must keep the order of PortErrorCode, since
 * code 1 picks entry 0.
 */
#include "tarka/port/PortError.h"

#include "i18n/Translate.h"

namespace Tarka::Port
{
const char* GetPortErrorText(uint32_t code)
{
    static constexpr const char* kTexts[] = {
        N_("Port failure"),          N_("Message CRC error"), N_("Buffer size error"), N_("Unknown protocol"),
        N_("Unregistered protocol"), N_("Send failed"),       N_("Unknown message"),
    };
    if (code < 1 || code > 7)
        return nullptr;
    return _(kTexts[code - 1]);
}
}
