/*
 * Puts what a run has found into words or JSON. List and Check each gather their facts first, then
 * branch on the json option: one object through WriteJson, or translated lines through the
 * progress object. WriteJson is the only writer to m_out and sets the flag behind Written(), which
 * tells whether an answer has gone out. WriteJsonFailure builds its object from the errors the
 * progress object has collected, so these must be reported there before it is called.
 */
#include "cli/lib/Answers.h"

#include "cli/lib/ExitCode.h"
#include "cli/lib/InstrumentTable.h"
#include "i18n/Translate.h"
#include "olvar/usb/USBDriver.h"
#include "olvar/usb/USBMan.h"
#include "platform/UsbAccess.h"
#include "update/OsOrder.h"
#include "update/UnusableInstrument.h"
#include "update/UpdateEngine.h"

#include <nlohmann/json.hpp>

#ifndef OSTREL_VERSION
// Keeps the file compiling when the build defines no version; the JSON then carries this word.
#define OSTREL_VERSION "unknown"
#endif

namespace Cli
{
namespace
{
constexpr const char* kProduct = CUpdateEngine::kProductName;
constexpr uint16_t kLoaderImage = Olvar::USB::UpdateLoaderImageType;

nlohmann::json Program() { return {{"name", "ostrel3-update-cli"}, {"version", OSTREL_VERSION}}; }
}

int CAnswers::List(const Olvar::USB::CUSBMan& manager, Olvar::USB::IUSBBackend& backend,
                   const std::vector<std::string>& deviceErrors, bool noPermission)
{
    const std::vector<Listed> instruments = ConnectedInstruments(manager, backend);
    // A copy, because the caller's list is const; the reasons for instruments left without a slot
    // follow the device errors in both output forms.
    std::vector<std::string> unusable = deviceErrors;
    for (const std::string& reason : LeftOutInstruments(manager))
        unusable.push_back(reason);
    if (m_options.json)
    {
        // Made an array explicitly: with nothing connected the answer holds [] and not null.
        nlohmann::json list = nlohmann::json::array();
        for (const Listed& i : instruments)
        {
            // A default-constructed json is null, so an unread version appears as null for both
            // fields instead of the marker number.
            const bool known = i.info->osVersion != CUpdateEngine::kNoVersion;
            list.push_back({{"path", i.path},
                            {"serial", i.info->serialNumber.ToStdString()},
                            {"product", i.info->productName.ToStdString()},
                            {"os_version", known ? nlohmann::json(i.info->osVersion) : nlohmann::json()},
                            {"os_build", known ? nlohmann::json(i.info->osBuild) : nlohmann::json()},
                            {"update_loader", i.info->imageType == kLoaderImage}});
        }
        WriteJson({{"instruments", list}, {"unusable", unusable}});
    }
    else
    {
        if (instruments.empty())
            m_progress.Line(I18n::Fill(_("No %s is connected."), {kProduct}));
        for (const Listed& i : instruments)
            m_progress.Line(ListLine(i));
    }
    // Runs for both forms: with --json the reasons stand in the object and are reported as errors
    // as well.
    for (const std::string& reason : unusable)
        m_progress.Error(I18n::Fill(_("A device could not be used: %s."), {reason}));
    // Missing permission decides the status even when other instruments were listed; an empty list
    // alone still counts as success.
    if (noPermission)
    {
        for (const std::string& line :
             Platform::NoPermissionHelp(kProduct, _("run this again"), Platform::FindInstalledUdevRule()))
            m_progress.Error(line);
        return kExitNoPermission;
    }
    return kExitSuccess;
}

void CAnswers::Check(const CUpdateEngine& engine, const Olvar::USB::USBDeviceInfo* info, const std::string& path)
{
    const uint16_t osVersion = engine.GetOsVersion();
    const uint16_t osBuild = engine.GetOsBuild();
    // Stricter than in List: both numbers must have been read before either is shown.
    const bool known = osVersion != CUpdateEngine::kNoVersion && osBuild != CUpdateEngine::kNoVersion;
    // info may be null; then the loader flag is false, the product falls back to the fixed name
    // and the serial number is empty.
    const bool inLoader = info && info->imageType == kLoaderImage;
    const OsOrder order = CompareCarriedOs(engine, info);
    const std::string product = info ? info->productName.ToStdString() : std::string(kProduct);
    if (m_options.json)
    {
        const char* verdict = order == OsOrder::Unknown ? "unknown"
                              : order == OsOrder::Newer ? "available"
                              : order == OsOrder::Same  ? "up-to-date"
                                                        : "older";
        const nlohmann::json os =
            known ? nlohmann::json{{"version", osVersion},
                                   {"build", osBuild},
                                   {"text", CUpdateEngine::FormatVersionText(osVersion, osBuild).ToStdString()}}
                  : nlohmann::json();
        WriteJson({{"program", Program()},
                   {"image",
                    {{"version", engine.GetImageVersion()},
                     {"build", engine.GetImageBuild()},
                     {"text", m_progress.OsVersionText()}}},
                   {"instrument",
                    {{"path", path},
                     {"serial", info ? info->serialNumber.ToStdString() : std::string()},
                     {"product", product},
                     {"os", os},
                     {"update_loader", inLoader}}},
                   {"update", verdict}});
        // JSON ends here, so the silent return below concerns the wording only.
        return;
    }
    if (!known || inLoader)
        return;
    m_progress.Line(order == OsOrder::Newer  ? I18n::Fill(_("An update to %s is available."), {m_progress.OsVersionText()})
                    : order == OsOrder::Same ? I18n::Fill(_("The %s is up to date."), {product})
                                             : I18n::Fill(_("The %s runs a newer OS than this program carries."), {product}));
}

void CAnswers::WriteJson(const nlohmann::json& answer)
{
    // WriteJsonFailure passes through here too, so a failure object also counts as written.
    m_written = true;
    std::fprintf(m_out, "%s\n", answer.dump(2).c_str());
    // Flushed at once, so that a script reading a pipe need not wait for the buffer to fill or the
    // program to end.
    std::fflush(m_out);
}

void CAnswers::WriteJsonFailure(int status)
{
    const std::vector<std::string>& lines = m_progress.Errors();
    nlohmann::json messages = nlohmann::json::array();
    for (const std::string& line : lines)
        messages.push_back(line);
    WriteJson({{"program", Program()},
               {"exit_status", status},
               {"error", lines.empty() ? nlohmann::json() : nlohmann::json(lines.front())},
               {"messages", messages}});
}
}
