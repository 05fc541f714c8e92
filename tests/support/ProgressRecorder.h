// What the update engine and the image-transfer driver tell the window, recorded.
#pragma once

#include "app/IProgress.h"

#include <algorithm>
#include <string>
#include <vector>

namespace TestSupport
{
// Every call the window would get, in order: "P 42", "M text", "S text", "O text", "E 1" (texts
// in UTF-8).
class ProgressRecorder final : public IProgress
{
public:
    void SetProgress(int value) override { calls.push_back("P " + std::to_string(value)); }
    void ShowMessage(const wxString& text) override { calls.push_back("M " + text.utf8_string()); }
    void ShowStatus(const wxString& text) override { calls.push_back("S " + text.utf8_string()); }
    void ShowOsVersion(const wxString& text) override { calls.push_back("O " + text.utf8_string()); }
    void EnableUpdate(bool enable) override { calls.push_back(enable ? "E 1" : "E 0"); }

    // The texts of the status line (messages and status), in order.
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const std::string& call : calls)
            if (call[0] == 'M' || call[0] == 'S')
                texts.push_back(call.substr(2));
        return texts;
    }
    std::string LastText() const
    {
        const auto texts = Texts();
        return texts.empty() ? std::string() : texts.back();
    }
    bool Showed(const std::string& text) const
    {
        const auto texts = Texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    // The calls with every run of more than 12 percentages written as "P first..last xN".
    std::vector<std::string> Condensed() const
    {
        std::vector<std::string> out;
        for (size_t k = 0; k < calls.size();)
        {
            size_t end = k;
            while (end < calls.size() && calls[end][0] == 'P')
                ++end;
            if (end - k > 12)
            {
                out.push_back(calls[k] + ".." + calls[end - 1].substr(2) + " x" + std::to_string(end - k));
                k = end;
            }
            else
            {
                out.push_back(calls[k]);
                ++k;
            }
        }
        return out;
    }
    // The texts of the messages alone, in order.
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> texts;
        for (const std::string& call : calls)
            if (call.rfind("M ", 0) == 0)
                texts.push_back(call.substr(2));
        return texts;
    }
    std::string LastMessage() const
    {
        const auto texts = Messages();
        return texts.empty() ? std::string() : texts.back();
    }
    // The percentages shown after the call equal to marker, up to the next message.
    std::vector<int> ProgressAfter(const std::string& marker) const
    {
        std::vector<int> values;
        auto it = std::find(calls.begin(), calls.end(), marker);
        if (it == calls.end())
            return values;
        for (++it; it != calls.end() && it->rfind("P ", 0) == 0; ++it)
            values.push_back(std::stoi(it->substr(2)));
        return values;
    }

    std::vector<std::string> calls;
};
}
