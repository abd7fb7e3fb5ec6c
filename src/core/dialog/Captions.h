// Captions of the dialog's controls in the two languages, UTF-8; each dialog
// converts them to its toolkit's text once, when it sets them.
#pragma once

// 1 while the English captions are shown, 0 while the Chinese ones are.
extern int g_bEnglish;

struct CaptionEntry {
    int nId;
    const char* pszEnglish;
    const char* pszChinese;
};

constexpr int CAPTION_COUNT = 56;
extern const CaptionEntry g_aCaptions[CAPTION_COUNT];

constexpr int LANGUAGE_CHINESE = 0;
constexpr int LANGUAGE_ENGLISH = 1;
