// A text this tool adds to the dialog beyond the original's, in both of the
// dialog's languages. The original's own texts keep the one language they have.
#pragma once

namespace flows {

struct DualText {
    const char* pszEnglish;
    const char* pszChinese;
};

// nLanguage as FlowControls holds it: 0 Chinese, 1 English.
inline const char* InLanguage(const DualText& text, int nLanguage)
{
    return nLanguage == 1 ? text.pszEnglish : text.pszChinese;
}

}  // namespace flows
