// Captions of the dialog's controls in the two languages, as the wide
// strings the Unicode API takes.
#pragma once

// 1 while the English captions are shown, 0 while the Chinese ones are.
extern int g_bEnglish;

struct CaptionEntry {
    int nId;
    const wchar_t* pszEnglish;
    const wchar_t* pszChinese;
};

constexpr int CAPTION_COUNT = 56;
extern const CaptionEntry g_aCaptions[CAPTION_COUNT];

constexpr int LANGUAGE_CHINESE = 0;
constexpr int LANGUAGE_ENGLISH = 1;
