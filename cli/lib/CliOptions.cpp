/*
 * Parses the command line and writes the help texts, both from the one table that Options()
 * builds. ParseArguments turns the table into getopt_long's short and long forms, maps each
 * returned key back to its entry and lets that entry's apply change the CliOptions; rules between
 * options are checked after the last one is read. Errors come back as text in the ParseResult, and
 * nothing here prints. getopt_long keeps its state in globals, so two parses must not run at the
 * same time.
 */
#include "cli/lib/CliOptions.h"

#include "cli/lib/os/Console.h"
#include "i18n/Translate.h"
#include "instrument/Scenarios.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <sstream>

#ifndef OSTREL_VERSION
// Keeps the file compiling when the build defines no version; VersionText then shows this word.
#define OSTREL_VERSION "unknown"
#endif

namespace Cli
{
namespace
{
// The longest wait anyone means; beyond it the number is a typing error.
constexpr int kMaxWaitSeconds = 24 * 60 * 60;

// How an option takes its value; ParseArguments maps these to getopt_long's argument kinds, and
// UsageText chooses the notation by them.
enum class Value
{
    None,
    // Either joined or as the next argument: --wait=5, --wait 5, -w5 and -w 5 all work.
    Required,
    Optional, // only as --name=VALUE
};

// One option: its names, its value, its line in --help and what it does to the options (an
// error text for a bad value, empty when taken). A new option is one more entry.
struct Option
{
    const char* name;
    char shortName; // 0: none
    Value value;
    // Shown in --help only; empty for options without a value.
    const char* valueName;
    // Marked with N_ in the table and translated when UsageText prints it, since the table is
    // built only once.
    const char* help;
    // Gets an empty text when no value was given. MissingValue also calls it that way, on
    // throwaway options, to obtain the error text, so it should do nothing beyond changing the
    // options passed in.
    std::function<std::string(CliOptions&, const std::string&)> apply;
};

// A number of seconds from 0 to a day for the option, or what is wrong with the text.
std::string SecondsOf(const char* option, const std::string& text, int& seconds)
{
    // from_chars skips no blanks and takes no plus sign, and it reports where it stopped.
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty())
        return I18n::Fill(_("%s needs a number of seconds"), {option});
    // The whole text must be used up: "60s" stops at the s, so ptr is not end. A number too large
    // for int comes back through ec. The message spells out 86400, so it has to change together
    // with kMaxWaitSeconds.
    if (ec != std::errc() || ptr != end || value < 0 || value > kMaxWaitSeconds)
        return I18n::Fill(_("%s needs a number of seconds from 0 to 86400, not '%s'"), {option, text});
    // Written only on success; a refused text leaves the earlier value or the default in place.
    seconds = value;
    return {};
}

// Binds the option's name and its field, giving the function the signature that apply needs.
std::string Seconds(CliOptions& o, const std::string& text) { return SecondsOf("--wait", text, o.waitSeconds); }

// The table behind parsing and help, in the order --help shows it. It is built on the first call
// and then kept, so the entry pointers FindByKey returns stay valid.
const std::vector<Option>& Options()
{
    static const std::vector<Option> options = {
        {"check", 'c', Value::None, "", N_("show the OS in this program and on the instrument, then quit"),
         [](CliOptions& o, const std::string&) { o.check = true; return std::string(); }},
        {"list", 'l', Value::None, "", N_("list the connected instruments (path, serial number, OS), then quit"),
         [](CliOptions& o, const std::string&) { o.list = true; return std::string(); }},
        {"json", 0, Value::None, "", N_("--check and --list answer in JSON"),
         [](CliOptions& o, const std::string&) { o.json = true; return std::string(); }},
        {"device", 'd', Value::Required, "PATH|SERIAL", N_("the instrument to use when several are connected"),
         [](CliOptions& o, const std::string& v) {
             // Reached by --device= with nothing after it, and by MissingValue when the argument
             // is absent altogether.
             if (v.empty())
                 return std::string(_("--device needs a path or a serial number (--list shows them)"));
             o.device = v;
             return std::string();
         }},
        {"wait", 'w', Value::Required, "SECONDS", N_("how long to wait for the instrument (default 60)"), Seconds},
        {"reboot-timeout", 0, Value::Required, "SECONDS",
         N_("how long a reboot may take (default 180, 0: none)"),
         [](CliOptions& o, const std::string& v) { return SecondsOf("--reboot-timeout", v, o.rebootTimeoutSeconds); }},
        {"yes", 'y', Value::None, "", N_("update without asking first"),
         [](CliOptions& o, const std::string&) { o.yes = true; return std::string(); }},
        {"reinstall", 0, Value::None, "", N_("install even when the instrument runs this OS already"),
         [](CliOptions& o, const std::string&) { o.reinstall = true; return std::string(); }},
        {"allow-older", 0, Value::None, "", N_("install even when the instrument runs a newer OS"),
         [](CliOptions& o, const std::string&) { o.allowOlder = true; return std::string(); }},
        {"trace", 0, Value::Required, "FILE", N_("write every USB transfer to FILE (for support)"),
         [](CliOptions& o, const std::string& v) {
             if (v.empty())
                 return std::string(_("--trace needs a file name"));
             o.traceFile = v;
             return std::string();
         }},
        {"record", 0, Value::Required, "FILE", N_("record everything that passes over USB to FILE (.gz: compressed)"),
         [](CliOptions& o, const std::string& v) {
             if (v.empty())
                 return std::string(_("--record needs a file name"));
             o.recordFile = v;
             return std::string();
         }},
        {"verbose", 'v', Value::None, "", N_("write the program's diagnostic trace to stderr"),
         [](CliOptions& o, const std::string&) { o.verbose = true; return std::string(); }},
        {"virtual", 0, Value::Optional, "SCENARIO",
         N_("use a virtual instrument instead of USB (default: normal); again for one more; "
            "--virtual=help lists the scenarios"),
         [](CliOptions& o, const std::string& v) {
             // Only notes the wish and adds no instrument, which is why the --instant rule in
             // ParseArguments has to look at scenarioHelp separately.
             if (v == "help")
             {
                 o.scenarioHelp = true;
                 return std::string();
             }
             // A bare --virtual arrives as an empty text and means the normal scenario.
             const std::string name = v.empty() ? "normal" : v;
             if (!Instrument::FindScenario(name))
                 return I18n::Fill(_("unknown scenario '%s' (--virtual=help lists them)"), {name});
             // Adds to a list where other options overwrite, so each repetition is one more
             // instrument.
             o.virtualScenarios.push_back(name);
             return std::string();
         }},
        {"instant", 0, Value::None, "", N_("the virtual instruments without delays"),
         [](CliOptions& o, const std::string&) { o.instant = true; return std::string(); }},
        {"version", 'V', Value::None, "", N_("show the program's version and the OS it carries"),
         [](CliOptions& o, const std::string&) { o.version = true; return std::string(); }},
        {"help", 'h', Value::None, "", N_("show this text"),
         [](CliOptions& o, const std::string&) { o.help = true; return std::string(); }},
    };
    return options;
}

// Lines of at most kHelpWidth columns: the first after a column of width indent that the
// caller has filled, the others indented by it.
constexpr size_t kHelpWidth = 80;

// Breaks at whitespace only, and runs of blanks in the text become one space.
std::string Wrapped(const std::string& text, size_t indent)
{
    std::string out;
    std::string line;
    std::istringstream words(text);
    for (std::string word; words >> word;)
    {
        // With an indent of 30, a line of 44 characters still takes a word of 5 (30 + 44 + 1 + 5 =
        // 80), while a word of 6 moves to the next line. An empty line takes any word, so one
        // wider than the space stands alone and is not cut.
        if (!line.empty() && indent + line.size() + 1 + word.size() > kHelpWidth)
        {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line + "\n";
}

// A column of names, then the text beside it; a name too wide for its column gets a line
// of its own.
std::string Entry(const std::string& name, const std::string& text)
{
    constexpr size_t kColumn = 30;
    const std::string head = "  " + name;
    // The 1 keeps at least one space before the text: a head of 29 characters still fits, one of
    // 30 gets its own line. For "-h, --help" the head is 12 characters and 18 spaces follow.
    if (head.size() + 1 > kColumn)
        return head + "\n" + std::string(kColumn, ' ') + Wrapped(text, kColumn);
    return head + std::string(kColumn - head.size(), ' ') + Wrapped(text, kColumn);
}

// getopt_long's value for an option: its short letter, or a number past every character.
int KeyOf(size_t index, const Option& option)
{
    // The index makes the number unique among options without a letter: --json is entry 2 and gets
    // 0x102. Starting at 0x100 keeps it clear of the letters and of the ':' and '?' that
    // getopt_long returns itself.
    return option.shortName ? option.shortName : 0x100 + static_cast<int>(index);
}

// Returns null for a key that no entry has, which includes 0, since KeyOf never yields it.
const Option* FindByKey(int key)
{
    const auto& options = Options();
    for (size_t k = 0; k < options.size(); ++k)
        if (KeyOf(k, options[k]) == key)
            return &options[k];
    return nullptr;
}

// What getopt_long refused in a long option: unknown, ambiguous, or given a value it takes none of.
std::string LongOptionError(const std::string& argument)
{
    // The argument must start with two dashes. "--wait=5" has its '=' at 6, so 4 characters are
    // taken, "wait"; without an '=' the count is huge and substr takes all the rest.
    const std::string name = argument.substr(2, argument.find('=') - 2);
    std::vector<std::string> candidates;
    for (const Option& option : Options())
    {
        const std::string full = option.name;
        // The name itself is known, so the refusal must concern the value: --check=1 ends here as
        // an option that takes none.
        if (full == name)
        {
            if (option.value == Value::None)
                return I18n::Fill(_("--%s takes no value"), {full});
            return I18n::Fill(_("--%s needs a value"), {full});
        }
        // getopt_long accepts an abbreviation when it fits one option only, so the options
        // beginning with the given text are gathered.
        if (full.rfind(name, 0) == 0)
            candidates.push_back("--" + full);
    }
    // For example --re fits --reboot-timeout, --reinstall and --record, and all three are named.
    if (candidates.size() > 1)
    {
        std::string list;
        for (const std::string& c : candidates)
            list += (list.empty() ? "" : ", ") + c;
        return I18n::Fill(_("option '--%s' is ambiguous (%s)"), {name, list});
    }
    return I18n::Fill(_("unknown option '%s' (--help lists the options)"), {argument.substr(0, argument.find('='))});
}

std::string MissingValue(const Option& option)
{
    // The option's own check names what it needs.
    CliOptions scratch;
    std::string error = option.apply(scratch, "");
    // The general wording serves entries whose apply accepts an empty text.
    return error.empty() ? I18n::Fill(_("--%s needs a value"), {option.name}) : error;
}
}

ParseResult ParseArguments(const std::vector<std::string>& arguments)
{
    ParseResult result;
    CliOptions& o = result.options;
    // Returns a copy of the result with the options applied so far still in it, so callers have to
    // look at ok before using them.
    const auto fail = [&](const std::string& error) {
        result.ok = false;
        result.error = error;
        return result;
    };

    // getopt_long starts reading at index 1, so the first place needs a program name. The argv
    // pointers lead into these strings, so storage must not grow or change once they are taken.
    std::vector<std::string> storage = {"ostrel3-update-cli"};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : storage)
        argv.push_back(a.data());
    // Closes the array with a null pointer as in main's argv; argc is taken from storage and does
    // not count it.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());

    // ':' first: a missing value is told apart from an unknown option.
    std::string shortOptions = ":";
    std::vector<option> longOptions;
    const auto& options = Options();
    for (size_t k = 0; k < options.size(); ++k)
    {
        const Option& entry = options[k];
        const int hasArg = entry.value == Value::None       ? no_argument
                           : entry.value == Value::Required ? required_argument
                                                           : optional_argument;
        // With a null flag pointer getopt_long returns the last field, so each long option yields
        // the same key as its letter, if it has one.
        longOptions.push_back({entry.name, hasArg, nullptr, KeyOf(k, entry)});
        if (entry.shortName)
        {
            shortOptions += entry.shortName;
            // A colon after a letter means that it needs a value; the table as it stands gives
            // ":cld:w:yvVh". The one Optional entry, --virtual, has no letter and so adds nothing
            // here.
            if (entry.value == Value::Required)
                shortOptions += ':';
        }
    }
    // getopt_long finds the end of the table by this entry of zeros.
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // getopt keeps its place in globals: start afresh, and say nothing itself.
    optind = 0;
    opterr = 0;
    for (;;)
    {
        const int key = getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), nullptr);
        if (key == -1)
            break;
        if (key == ':')
        {
            // optopt holds the key of the option whose value is missing, for letters and long
            // names alike, so --wait as the last argument gets the message about seconds.
            const Option* entry = FindByKey(optopt);
            return fail(entry ? MissingValue(*entry) : _("an option needs a value"));
        }
        // optopt is 0 for an unknown or ambiguous long name and the option's key for a long option
        // with an unwanted value. Only a letter without an entry therefore gets the first message;
        // the rest goes to LongOptionError.
        if (key == '?')
        {
            // An unknown letter, or a long option getopt refused (then it has moved past it).
            if (optopt != 0 && FindByKey(optopt) == nullptr)
                return fail(I18n::Fill(_("unknown option '%s' (--help lists the options)"),
                                       {std::string("-") + static_cast<char>(optopt)}));
            return fail(LongOptionError(storage[static_cast<size_t>(std::max(1, optind - 1))]));
        }
        const Option* entry = FindByKey(key);
        if (!entry)
            return fail(_("unknown option (--help lists the options)"));
        // optarg is null for an option without a value and becomes an empty text. Entries are
        // applied in command-line order, so in --wait 5 --wait 10 the 10 stays. --help and
        // --version only set a flag, and a bad option after them still fails the parse.
        if (std::string error = entry->apply(o, optarg ? optarg : ""); !error.empty())
            return fail(error);
    }
    if (optind < argc)
        return fail(I18n::Fill(_("unexpected argument '%s' (--help lists the options)"),
                               {storage[static_cast<size_t>(optind)]}));

    // These rules wait until everything is read, so the order of the options does not matter:
    // --instant may stand before --virtual.
    if (o.instant && o.virtualScenarios.empty() && !o.scenarioHelp)
        return fail(_("--instant needs --virtual"));
    if (o.check && o.list)
        return fail(_("--check and --list cannot be used together"));
    // Accepted beside --help and --version, although UsageText and VersionText produce plain text.
    if (o.json && !o.check && !o.list && !o.help && !o.version)
        return fail(_("--json goes with --check or --list"));
    result.ok = true;
    return result;
}

// The option lines come from the same table the parser uses, so a new entry appears here by
// itself; the exit statuses below are fixed text and must be kept in step by hand.
std::string UsageText(const std::string& program)
{
    std::ostringstream out;
    out << I18n::Fill(_("Usage: %s [OPTIONS]\n"), {program})
        << _("Installs the OS carried in this program on a Vorla Ostrel 3 connected by USB.\n") << "\n"
        << _("Options:\n");
    for (const Option& option : Options())
    {
        // The four spaces are as wide as "-c, ", so the long names line up whether or not there is
        // a letter.
        std::string names = option.shortName ? std::string("-") + option.shortName + ", " : "    ";
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about a literal
        // put in front of a temporary string.
        names.append("--").append(option.name);
        // Gives "--device PATH|SERIAL" for a required value and "--virtual[=SCENARIO]" for an
        // optional one, the brackets showing that the '=' belongs to the value.
        if (option.value == Value::Required)
            names.append(" ").append(option.valueName);
        else if (option.value == Value::Optional)
            names.append("[=").append(option.valueName).append("]");
        out << Entry(names, _(option.help));
    }
    // TRANSLATORS: lines of at most 80 columns; the numbers stay where they are.
    out << "\n"
        << _("Exit status:\n"
             "  0  the update was completed and verified, the instrument already runs this OS,\n"
             "     or --check/--list found what was asked\n"
             "  1  the update or the image check failed\n"
             "  2  wrong options, or several instruments and none chosen (--device)\n"
             "  3  no instrument was found in time\n"
             "  4  cancelled: the user said no or pressed Ctrl-C twice\n"
             "  5  USB is not available\n"
             "  6  no permission to open the instrument (the udev rule is missing)\n"
             "  7  not installed: the instrument runs a newer OS (--allow-older)\n"
             "  8  the --record file could not be written: nothing was sent, or the update\n"
             "     succeeded but its recording is incomplete\n"
             "  9  the system refused what the program needs: memory, a thread or open files\n"
             "     (see ulimit)\n"
             "  10 the instrument did not come back from a reboot in time (--reboot-timeout)\n"
             "  11 ended after the new OS was sent whole, before the update was confirmed\n")
        << Os::EndStatusHelp();
    return out.str();
}

// Uses the same columns as --help through Entry; only the heading is translated here, while names
// and descriptions are printed as the scenario list gives them.
std::string ScenarioText()
{
    std::ostringstream out;
    out << _("Scenarios of the virtual instrument (--virtual=SCENARIO):\n");
    for (const Instrument::ScenarioInfo& s : Instrument::ScenarioList())
        out << Entry(std::string(s.name), std::string(s.description));
    return out.str();
}

// Holds the program's name and version only; the OS it carries is not part of this text.
std::string VersionText(const std::string& program)
{
    return program + " " + OSTREL_VERSION + "\n";
}
}
