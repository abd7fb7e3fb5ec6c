// What one command on a module did: how it ended, and the figures and texts
// its JSON carries, in the order they were first set.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <quorvane/Module.h>

enum class Outcome {
    None,      // nothing ran (an image file that would not load)
    Success,
    Failed,    // the module, the link or a file; nResult holds the module's code
    Canceled,  // Ctrl-C
    BadInput,  // refused before anything was sent
};

struct CliReport {
    std::string strFlow;  // the dialog's name for what ran
    Outcome status = Outcome::None;
    int nResult = 0;
    std::vector<std::pair<std::string, long long>> values;
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<int> anIds;
    std::vector<quorvane::Skipped> skipped;
    std::vector<quorvane::Skipped> mismatched;

    // A key set again keeps its place.
    void Set(const std::string& strKey, long long nValue);
    void SetText(const std::string& strKey, const std::string& strValue);
    std::string Text(const std::string& strKey) const;
};
