// Test helper: the texts of a module's dialog templates that do not fit their controls in the
// dialog's font (statics, push buttons, check boxes, radio buttons and group boxes), measured as
// the controls draw them. Each entry names the template, the control and the pixels missing.
// It also holds the test every module's suite runs over its own templates (TemplateFit): a
// suite's TemplateFit_test.cpp includes this header, once per test program.
#pragma once
#include "platform/gdi/Gdi.h"
#include "platform/resources/DataResource.h"
#include "platform/resources/DialogTemplate.h"
#include "platform/text/Text.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/DialogState.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace win::test {

namespace template_fit_detail {

inline bool IsClass(const NameOrOrdinal& cls, WORD atom, std::u16string_view name) {
    if (cls.isOrdinal) return cls.ordinal == atom;
    if (cls.name.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char16_t c = cls.name[i];
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        if (c != name[i]) return false;
    }
    return true;
}

inline int Scale(int value, int units, int divisor) {
    const long long p = static_cast<long long>(value) * units;
    return static_cast<int>(p >= 0 ? (p + divisor / 2) / divisor : -((-p + divisor / 2) / divisor));
}

// The text's extent in the font: one line, or broken at words within `width`.
inline SIZE Measure(HDC dc, std::u16string text, UINT format, int width) {
    RECT r{0, 0, width, 10000};
    DrawTextW(dc, reinterpret_cast<LPWSTR>(text.data()), static_cast<int>(text.size()), &r, format | DT_CALCRECT);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

inline std::string Describe(const DialogItem& item, std::u16string_view text, const char* what, int missing) {
    return "control " + std::to_string(item.id) + " \"" + Utf16ToUtf8(text) + "\": " + std::to_string(missing) +
           " px too " + what;
}

}  // namespace template_fit_detail

// Every text of the template that its control clips.
inline std::vector<std::string> ClippedTexts(const DialogTemplateData& t) {
    using namespace template_fit_detail;
    std::vector<std::string> clipped;
    LOGFONTW lf{};
    lf.lfHeight = -Scale(t.pointSize, 96, 72);
    lf.lfWeight = t.weight;
    lf.lfItalic = t.italic;
    std::copy_n(t.face.begin(), std::min<std::size_t>(t.face.size(), 31), lf.lfFaceName);
    HFONT font = (t.style & DS_SETFONT) ? CreateFontIndirectW(&lf) : nullptr;
    const LONG units = ui_detail::FontBaseUnits(font);
    const int baseX = LOWORD(static_cast<DWORD>(units)), baseY = HIWORD(static_cast<DWORD>(units));
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font ? ToGdiObj(font) : GetStockObject(SYSTEM_FONT));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    for (const DialogItem& item : t.items) {
        if (item.text.isOrdinal || item.text.name.empty()) continue;
        const std::u16string& text = item.text.name;
        const int width = Scale(item.cx, baseX, 4), height = Scale(item.cy, baseY, 8);
        int room = width;
        UINT format = DT_SINGLELINE;
        if (IsClass(item.windowClass, kStaticAtom, u"STATIC")) {
            const DWORD type = item.style & SS_TYPEMASK;
            if (type > SS_RIGHT && type != SS_SIMPLE && type != SS_LEFTNOWORDWRAP) continue;
            if (item.style & 0xC000) continue;   // the ellipsis styles shorten on purpose
            if (type <= SS_RIGHT) format = DT_WORDBREAK;
            if (item.style & SS_NOPREFIX) format |= DT_NOPREFIX;
        } else if (IsClass(item.windowClass, kButtonAtom, u"BUTTON")) {
            switch (item.style & BS_TYPEMASK) {
            case BS_PUSHBUTTON: case BS_DEFPUSHBUTTON: room = width - 4; break;   // the 2-pixel edges
            case BS_CHECKBOX: case BS_AUTOCHECKBOX: case BS_RADIOBUTTON: case BS_3STATE: case BS_AUTO3STATE:
            case BS_AUTORADIOBUTTON: room = width - 13 - 4; break;                // the box and its gap
            case BS_GROUPBOX: room = width - 16; break;   // 8 each side
            default: continue;
            }
            if (item.style & (BS_ICON | BS_BITMAP)) continue;
            if (item.style & BS_MULTILINE) format = DT_WORDBREAK;
        } else {
            continue;
        }
        const SIZE need = Measure(dc, text, format, std::max(room, 1));
        if (need.cx > room) clipped.push_back(Describe(item, text, "wide", need.cx - room));
        const int lines = (format & DT_WORDBREAK) ? height : std::max<int>(height, tm.tmHeight);
        if (need.cy > lines) clipped.push_back(Describe(item, text, "tall", need.cy - lines));
    }
    SelectObject(dc, old);
    DeleteDC(dc);
    if (font) DeleteObject(ToGdiObj(font));
    return clipped;
}

// Every clipped text of every dialog template the module registers, each after its template's id.
inline std::vector<std::string> ClippedTemplateTexts(HMODULE module, int* templates = nullptr) {
    struct Walk {
        std::vector<std::string> clipped;
        int templates = 0;
    } walk;
    EnumResourceNamesW(
        module, RT_DIALOG,
        [](HMODULE m, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
            auto* w = reinterpret_cast<Walk*>(param);
            HRSRC res = FindResourceW(m, name, RT_DIALOG);
            DialogTemplateData t;
            if (!res || !ParseDialogTemplate(LockResource(LoadResource(m, res)), SizeofResource(m, res), t)) return TRUE;
            ++w->templates;
            const std::string id = IS_INTRESOURCE(name) ? std::to_string(reinterpret_cast<std::uintptr_t>(name))
                                                        : Utf16ToUtf8(reinterpret_cast<const char16_t*>(name));
            for (std::string& c : ClippedTexts(t)) w->clipped.push_back("template " + id + ", " + c);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&walk));
    if (templates) *templates = walk.templates;
    return walk.clipped;
}

}  // namespace win::test

namespace kes::test {
namespace {

class TemplateFit : public HeadlessWindows {};

// The templates of the test program's own module (the resources its suite links in).
TEST_F(TemplateFit, EveryTemplateTextFitsItsControl) {
    int templates = 0;
    const std::vector<std::string> clipped = win::test::ClippedTemplateTexts(nullptr, &templates);
    EXPECT_GT(templates, 0);
    for (const std::string& c : clipped) ADD_FAILURE() << c;
}

}  // namespace
}  // namespace kes::test
