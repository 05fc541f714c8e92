/*
 * Routes user texts through one process-wide lookup pointer, which SetLookup stores and Translate
 * reads, with the msgid itself as the fallback. Fill is separate: it expands placeholders in a
 * single pass over whatever text it gets.
 */
#include "i18n/Translate.h"

#include <atomic>

namespace I18n
{
namespace
{
std::atomic<Lookup> g_lookup{nullptr};
}

void SetLookup(Lookup lookup) { g_lookup.store(lookup); }

const char* Translate(const char* msgid)
{
    // An empty msgid would give the catalog's header.
    if (!msgid || !*msgid)
        return msgid;
    // Loaded once, so the null test and the call use the same pointer even if SetLookup runs in
    // between.
    const Lookup lookup = g_lookup.load();
    if (!lookup)
        return msgid;
    const char* text = lookup(msgid);
    return text ? text : msgid;
}

std::string Fill(std::string_view text, std::initializer_list<std::string_view> args)
{
    const std::string_view* const first = args.begin();
    const size_t count = args.size();
    std::string out;
    out.reserve(text.size() + 32);
    size_t next = 0;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%' || i + 1 >= text.size())
        {
            out += text[i];
            continue;
        }
        if (text[i + 1] == '%')
        {
            out += '%';
            ++i;
            continue;
        }
        if (text[i + 1] == 's')
        {
            if (next < count)
            {
                // Inserted text is not scanned again, so a percent sign in an argument stays
                // literal.
                out += first[next++];
                ++i;
                continue;
            }
            out += text[i];
            continue;
        }
        // %N$s: digits, a dollar sign, an s.
        size_t j = i + 1;
        size_t position = 0;
        // The bound stops position at 9999 at most, so long digit runs cannot overflow it.
        while (j < text.size() && text[j] >= '0' && text[j] <= '9' && position < 1000)
            position = position * 10 + static_cast<size_t>(text[j++] - '0');
        if (j > i + 1 && j + 1 < text.size() && text[j] == '$' && text[j + 1] == 's' && position >= 1 &&
            position <= count)
        {
            // Leaves next alone: "%2$s %s" with a, b gives "b a".
            out += first[position - 1];
            i = j + 1;
            continue;
        }
        out += text[i];
    }
    return out;
}
}
