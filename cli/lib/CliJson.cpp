// The terminal front end's answers in JSON: a script that asked for one always gets one object
// on stdout, also when the run fails.
#include "cli/lib/CliSession.h"

#include <nlohmann/json.hpp>

#ifndef OSTREL_VERSION
#define OSTREL_VERSION "unknown"
#endif

namespace Cli
{
void CCliSession::WriteJson(const nlohmann::json& answer)
{
    m_jsonWritten = true;
    std::fprintf(m_out, "%s\n", answer.dump(2).c_str());
    std::fflush(m_out);
}

// The same words as on stderr: the first line says what went wrong, the rest what to do.
void CCliSession::WriteJsonFailure(int status)
{
    const std::vector<std::string>& lines = m_progress.Errors();
    nlohmann::json messages = nlohmann::json::array();
    for (const std::string& line : lines)
        messages.push_back(line);
    WriteJson({{"program", {{"name", "ostrel3-update-cli"}, {"version", OSTREL_VERSION}}},
               {"exit_status", status},
               {"error", lines.empty() ? nlohmann::json() : nlohmann::json(lines.front())},
               {"messages", messages}});
}
}
