/*
 * Checks the dialog template writer and parser against each other and against fixed byte offsets.
 * One declaration, kDecl, feeds the layout test, the round trip, the truncation test and the
 * resource lookup, so a change to it shifts the offsets worked out by hand in the layout test. The
 * old format has no writer, so its test assembles an image word by word. At and StringAt read
 * values out of an image without running past its end.
 */
#include "platform/resources/DialogTemplate.h"

#include "platform/resources/DialogResource.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

using namespace win;

// EXPECT_LE records a failure but does not return, so the bound is tested again before the copy. A
// read past the end gives zero.
template <typename T>
T At(const std::vector<BYTE>& b, std::size_t offset) {
    T v{};
    EXPECT_LE(offset + sizeof v, b.size());
    if (offset + sizeof v <= b.size()) std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

std::u16string StringAt(const std::vector<BYTE>& b, std::size_t offset) {
    std::u16string s;
    // The zero that At returns past the end also ends this loop when a terminator is missing.
    for (WORD c; (c = At<WORD>(b, offset)) != 0; offset += 2) s += static_cast<char16_t>(c);
    return s;
}

// The two items cover both forms of class and text: atom with string, then name with resource id.
// The second also has an id wider than 16 bits and an odd number of data bytes. Designated
// initializers must keep the order in which the members are declared.
const DialogDecl kDecl{
    .style = 0x80C800C0u,   // WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT
    .exStyle = 0x00000001,
    .x = 10, .y = -4, .cx = 235, .cy = 154,
    .caption = u"About",
    .pointSize = 8, .weight = 400, .italic = 0, .charSet = 1,
    .face = u"MS Sans Serif",
    .helpId = 77,
    .items = {
        {.classAtom = kStaticAtom, .text = u"Kestrova Product N.NN", .id = 2106, .style = 0x50000000u,
         .x = 55, .y = 9, .cx = 80, .cy = 8},
        {.className = u"KesLink", .textId = 130, .id = 0x12345, .style = 0x50010000u, .exStyle = 4,
         .x = 6, .y = 9, .cx = 42, .cy = 123, .helpId = 5, .creationData = {1, 2, 3}},
    },
};

// The DLGTEMPLATEEX fields at the offsets Windows lays them out.
TEST(DialogTemplate, ExtendedImageHasWindowsLayout) {
    const std::vector<BYTE> b = BuildDialogTemplate(kDecl);
    EXPECT_EQ(At<WORD>(b, 0), 1);        // dlgVer
    EXPECT_EQ(At<WORD>(b, 2), 0xFFFF);   // signature
    EXPECT_EQ(At<DWORD>(b, 4), 77u);     // helpID
    EXPECT_EQ(At<DWORD>(b, 8), 1u);      // exStyle
    EXPECT_EQ(At<DWORD>(b, 12), 0x80C800C0u);
    EXPECT_EQ(At<WORD>(b, 16), 2);       // cDlgItems
    EXPECT_EQ(At<short>(b, 18), 10);
    EXPECT_EQ(At<short>(b, 20), -4);
    EXPECT_EQ(At<short>(b, 22), 235);
    EXPECT_EQ(At<short>(b, 24), 154);
    EXPECT_EQ(At<WORD>(b, 26), 0);       // no menu
    EXPECT_EQ(At<WORD>(b, 28), 0);       // the dialog class
    EXPECT_EQ(StringAt(b, 30), u"About");
    // The caption takes 12 bytes: five characters and the terminator, two bytes each. The font
    // fields therefore start at 42.
    std::size_t at = 30 + 12;
    EXPECT_EQ(At<WORD>(b, at), 8);       // pointsize
    EXPECT_EQ(At<WORD>(b, at + 2), 400); // weight
    EXPECT_EQ(At<BYTE>(b, at + 4), 0);   // italic
    EXPECT_EQ(At<BYTE>(b, at + 5), 1);   // charset
    EXPECT_EQ(StringAt(b, at + 6), u"MS Sans Serif");
    // Six bytes of font fields and 14 words of face name lead from 42 to 76, which is already a
    // multiple of 4.
    at += 6 + 28;
    at = (at + 3) & ~std::size_t{3};     // items start on a DWORD boundary
    EXPECT_EQ(At<DWORD>(b, at), 0u);     // helpID
    EXPECT_EQ(At<DWORD>(b, at + 4), 0u); // exStyle
    EXPECT_EQ(At<DWORD>(b, at + 8), 0x50000000u);
    EXPECT_EQ(At<short>(b, at + 12), 55);
    EXPECT_EQ(At<short>(b, at + 14), 9);
    EXPECT_EQ(At<short>(b, at + 16), 80);
    EXPECT_EQ(At<short>(b, at + 18), 8);
    EXPECT_EQ(At<DWORD>(b, at + 20), 2106u);   // a 32-bit id
    EXPECT_EQ(At<WORD>(b, at + 24), 0xFFFF);   // class by atom
    EXPECT_EQ(At<WORD>(b, at + 26), 0x0082);
    EXPECT_EQ(StringAt(b, at + 28), u"Kestrova Product N.NN");
    // The text is 21 characters and a terminator, 44 bytes, so the size word of the creation data
    // is at 76 + 28 + 44 = 148.
    at += 28 + 44;
    EXPECT_EQ(At<WORD>(b, at), 0);             // no creation data
    // Past the size word the offset is 150, and rounding up puts the second item at 152.
    at = (at + 2 + 3) & ~std::size_t{3};
    EXPECT_EQ(At<DWORD>(b, at), 5u);
    EXPECT_EQ(At<DWORD>(b, at + 4), 4u);
    EXPECT_EQ(At<DWORD>(b, at + 20), 0x12345u);
    EXPECT_EQ(StringAt(b, at + 24), u"KesLink");
    // The class name is eight words with its terminator, so the text field is at 152 + 24 + 16 =
    // 192.
    at += 24 + 16;
    EXPECT_EQ(At<WORD>(b, at), 0xFFFF);        // text by resource id
    EXPECT_EQ(At<WORD>(b, at + 2), 130);
    EXPECT_EQ(At<WORD>(b, at + 4), 3);         // creation data size, then the bytes
    EXPECT_EQ(At<BYTE>(b, at + 6), 1);
    EXPECT_EQ(At<BYTE>(b, at + 8), 3);
    // The image ends right after the third data byte, at 201 bytes, because padding is written
    // before an item and not after the last one.
    EXPECT_EQ(b.size(), at + 9);
}

TEST(DialogTemplate, ExtendedImageReadsBack) {
    const std::vector<BYTE> b = BuildDialogTemplate(kDecl);
    DialogTemplateData t;
    ASSERT_TRUE(ParseDialogTemplate(b.data(), b.size(), t));
    EXPECT_TRUE(t.extended);
    EXPECT_EQ(t.style, kDecl.style);
    EXPECT_EQ(t.exStyle, 1u);
    EXPECT_EQ(t.helpId, 77u);
    EXPECT_EQ(t.caption, u"About");
    EXPECT_EQ(t.face, u"MS Sans Serif");
    EXPECT_EQ(t.pointSize, 8);
    EXPECT_EQ(t.weight, 400);
    EXPECT_TRUE(t.menu.Empty());
    EXPECT_TRUE(t.windowClass.Empty());
    // ASSERT stops the test here if the count is wrong, since the lines below index the items.
    ASSERT_EQ(t.items.size(), 2u);
    EXPECT_TRUE(t.items[0].windowClass.isOrdinal);
    EXPECT_EQ(t.items[0].windowClass.ordinal, kStaticAtom);
    EXPECT_EQ(t.items[0].text.name, u"Kestrova Product N.NN");
    EXPECT_EQ(t.items[1].windowClass.name, u"KesLink");
    EXPECT_TRUE(t.items[1].text.isOrdinal);
    EXPECT_EQ(t.items[1].text.ordinal, 130);
    EXPECT_EQ(t.items[1].id, 0x12345u);
    EXPECT_EQ(t.items[1].helpId, 5u);
    EXPECT_EQ(t.items[1].creationData, (std::vector<BYTE>{1, 2, 3}));
    EXPECT_EQ(t.items[1].cy, 123);
}

// Every image cut short is refused and never read past its end.
TEST(DialogTemplate, CutImagesAreRefused) {
    const std::vector<BYTE> b = BuildDialogTemplate(kDecl);
    // The last item's data reaches the final byte, so even the cut that drops one byte has to
    // fail. At n = 0 the vector may hand out a null pointer, which is refused as well.
    for (std::size_t n = 0; n < b.size(); ++n) {
        std::vector<BYTE> cut(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
        DialogTemplateData t;
        EXPECT_FALSE(ParseDialogTemplate(cut.data(), cut.size(), t)) << n;
    }
}

// The older DLGTEMPLATE: style first, 16-bit ids, a font without weight, and creation data
// whose size word counts itself.
TEST(DialogTemplate, OldImageReads) {
    std::vector<BYTE> b;
    // Words are stored low byte first, and dword stores its low word first, so the image does not
    // depend on the host's byte order.
    auto word = [&](WORD v) { b.push_back(static_cast<BYTE>(v)); b.push_back(static_cast<BYTE>(v >> 8)); };
    auto dword = [&](DWORD v) { word(static_cast<WORD>(v)); word(static_cast<WORD>(v >> 16)); };
    auto str = [&](const char16_t* s) { for (; *s; ++s) word(*s); word(0); };
    dword(0x10C80040u);   // WS_VISIBLE | WS_CAPTION | DS_SETFONT ...
    dword(0);
    word(1);
    word(1); word(2); word(100); word(50);
    word(0xFFFF); word(7);   // menu 7
    str(u"KesDlg");
    str(u"Old");
    word(9);
    // The face name's 13 words bring the image from 46 to 72 bytes, so the padding loop below adds
    // nothing with these strings.
    str(u"MS Shell Dlg");
    while (b.size() % 4) b.push_back(0);
    dword(0x50010001u);
    dword(0);
    word(3); word(4); word(40); word(14);
    word(1);
    word(0xFFFF); word(kButtonAtom);
    str(u"OK");
    // The stored size 4 covers the size word and two data bytes; 0xABCD is stored low byte first
    // and reads back as 0xCD, 0xAB.
    word(4); word(0xABCD);   // two bytes of data, the size word counted
    DialogTemplateData t;
    ASSERT_TRUE(ParseDialogTemplate(b.data(), b.size(), t));
    EXPECT_FALSE(t.extended);
    EXPECT_EQ(t.style, 0x10C80040u);
    EXPECT_EQ(t.menu.ordinal, 7);
    EXPECT_EQ(t.windowClass.name, u"KesDlg");
    EXPECT_EQ(t.caption, u"Old");
    EXPECT_EQ(t.pointSize, 9);
    EXPECT_EQ(t.face, u"MS Shell Dlg");
    ASSERT_EQ(t.items.size(), 1u);
    EXPECT_EQ(t.items[0].style, 0x50010001u);
    EXPECT_EQ(t.items[0].id, 1u);
    EXPECT_EQ(t.items[0].windowClass.ordinal, kButtonAtom);
    EXPECT_EQ(t.items[0].text.name, u"OK");
    EXPECT_EQ(t.items[0].creationData, (std::vector<BYTE>{0xCD, 0xAB}));
}

TEST(DialogTemplate, ResourceIsFoundAsRtDialog) {
    // The object is static because this constructor finds the module from the object's own
    // address, which has to lie in the program's image.
    static const DialogResource kResource(4321, kDecl);
    HRSRC r = FindResourceW(nullptr, MAKEINTRESOURCEW(4321), RT_DIALOG);
    ASSERT_NE(r, nullptr);
    const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, r)));
    // Equal sizes are asserted first, so memcmp stays inside both buffers.
    ASSERT_EQ(SizeofResource(nullptr, r), kResource.Image().size());
    EXPECT_EQ(std::memcmp(bytes, kResource.Image().data(), kResource.Image().size()), 0);
}

}  // namespace
