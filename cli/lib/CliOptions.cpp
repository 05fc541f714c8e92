#include "cli/lib/CliOptions.h"

#include "instrument/Scenarios.h"

#include <charconv>
#include <sstream>

namespace Cli
{
namespace
{
// The longest wait anyone means; beyond it the number is a typing error.
constexpr int kMaxWaitSeconds = 24 * 60 * 60;

bool ParseSeconds(const std::string& text, int& seconds)
{
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < 0 || value > kMaxWaitSeconds)
        return false;
    seconds = value;
    return true;
}
}

ParseResult ParseArguments(const std::vector<std::string>& arguments)
{
    ParseResult result;
    CliOptions& o = result.options;
    const auto fail = [&](const std::string& error) {
        result.ok = false;
        result.error = error;
        return result;
    };
    for (size_t k = 0; k < arguments.size(); ++k)
    {
        const std::string& a = arguments[k];
        // Options that take a value accept "--name VALUE" and "--name=VALUE".
        const auto value = [&](const std::string& name, std::string& out) {
            if (a == name)
            {
                if (k + 1 >= arguments.size())
                    return false;
                out = arguments[++k];
                return true;
            }
            out = a.substr(name.size() + 1);
            return true;
        };
        const auto is = [&](const std::string& name) {
            return a == name || a.rfind(name + "=", 0) == 0;
        };
        if (a == "-h" || a == "--help")
            o.help = true;
        else if (a == "--check")
            o.check = true;
        else if (a == "-y" || a == "--yes")
            o.yes = true;
        else if (a == "--instant")
            o.instant = true;
        else if (a == "--virtual")
            o.virtualScenario = "normal";
        else if (a.rfind("--virtual=", 0) == 0)
        {
            const std::string name = a.substr(10);
            if (!Instrument::FindScenario(name))
                return fail("unknown scenario '" + name + "' (--help lists them)");
            o.virtualScenario = name;
        }
        else if (is("--wait"))
        {
            std::string text;
            if (!value("--wait", text))
                return fail("--wait needs a number of seconds");
            if (!ParseSeconds(text, o.waitSeconds))
                return fail("--wait needs a number of seconds from 0 to 86400, not '" + text + "'");
        }
        else if (is("--trace"))
        {
            if (!value("--trace", o.traceFile) || o.traceFile.empty())
                return fail("--trace needs a file name");
        }
        else if (is("--record"))
        {
            if (!value("--record", o.recordFile) || o.recordFile.empty())
                return fail("--record needs a file name");
        }
        else
            return fail("unknown option '" + a + "' (--help lists the options)");
    }
    if (o.instant && !o.virtualScenario)
        return fail("--instant needs --virtual");
    result.ok = true;
    return result;
}

std::string UsageText(const std::string& program)
{
    std::ostringstream out;
    out << "Usage: " << program << " [OPTIONS]\n"
        << "Installs the OS carried in this program on a Vorla Ostrel 3 connected by USB.\n"
        << "\n"
        << "Options:\n"
        << "  --check              show the OS in this program and on the instrument, then quit\n"
        << "  --wait SECONDS       how long to wait for the instrument (default 60)\n"
        << "  -y, --yes            update without asking first\n"
        << "  --trace FILE         write every USB transfer to FILE (for support)\n"
        << "  --record FILE        record everything that passes over USB to FILE (.gz: compressed)\n"
        << "  --virtual[=SCENARIO] use a virtual instrument instead of USB (default: normal)\n"
        << "  --instant            the virtual instrument without delays\n"
        << "  -h, --help           show this text\n"
        << "\n"
        << "Scenarios of the virtual instrument:\n";
    for (const Instrument::ScenarioInfo& s : Instrument::ScenarioList())
        out << "  " << s.name << std::string(s.name.size() < 28 ? 28 - s.name.size() : 1, ' ')
            << s.description << "\n";
    out << "\n"
        << "Exit status: 0 the update was completed and verified (or --check found the\n"
        << "instrument); 1 the update or the check failed; 2 wrong options; 3 no instrument\n"
        << "was found in time; 4 cancelled; 5 USB is not available.\n";
    return out.str();
}
}
