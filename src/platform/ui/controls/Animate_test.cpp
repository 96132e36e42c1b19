/*
 * Builds small AVI clips byte by byte, writes them to a file and drives the animation control by
 * messages. The fixture makes a parent window with one animation child; the parent's procedure
 * collects notifications in g_told, which SetUp empties before each test. What the control shows
 * is read as one pixel from its middle after a forced redraw, which is enough because each frame
 * has a single colour. Timed play is followed by pumping messages until a condition holds.
 */
#include "platform/file/Path.h"
#include "platform/gdi/Gdi.h"
#include "platform/resources/DataResource.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace win;

std::vector<WORD> g_told;   // ACN_START and ACN_STOP as the parent heard them

LRESULT ParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    // 1198 is the id SetUp gives the animation; commands from anything else are not recorded.
    if (m == WM_COMMAND && LOWORD(w) == 1198) {
        g_told.push_back(HIWORD(w));
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

void Put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The length written leaves out the padding byte, as the parser expects when it steps over odd
// bodies.
std::string Chunk(const char* tag, const std::string& body) {
    std::string out(tag, 4);
    Put32(out, static_cast<std::uint32_t>(body.size()));
    out += body;
    if (body.size() % 2) out.push_back('\0');
    return out;
}
// Serves for the outer "RIFF" as well as for "LIST". The length includes the four-byte tag, hence
// the + 4.
std::string List(const char* kind, const char* tag, const std::string& body) {
    std::string out(kind, 4);
    Put32(out, static_cast<std::uint32_t>(body.size() + 4));
    out += std::string(tag, 4) + body;
    return out;
}

// A 4 x 4 clip of 24-bit frames, each one colour, 50 ms a frame.
std::string Clip(const std::vector<COLORREF>& colours) {
    std::string avih;
    Put32(avih, 50000);
    // Only the frame time matters to the control; the zeros bring the chunk past the 40 bytes it
    // asks for.
    avih.resize(56, '\0');
    std::string bih;
    // Header size, width and height. The positive height means bottom-up rows, which makes no
    // difference in frames of one colour.
    for (std::uint32_t v : {40u, 4u, 4u}) Put32(bih, v);
    // Two 16-bit values, one plane and 24 bits a pixel. The explicit length 4 is needed because
    // the literal contains zero bytes.
    bih += std::string("\x01\x00\x18\x00", 4);
    // The zeros that fill the header also set the compression field to 0, the only value the
    // control accepts.
    bih.resize(40, '\0');
    std::string movi;
    for (COLORREF c : colours) {
        std::string pixels;
        // Four pixels of 3 bytes make a 12-byte row, already a multiple of 4, so no row padding is
        // written.
        for (int i = 0; i < 16; ++i) {
            pixels.push_back(static_cast<char>(GetBValue(c)));
            pixels.push_back(static_cast<char>(GetGValue(c)));
            pixels.push_back(static_cast<char>(GetRValue(c)));
        }
        movi += Chunk("00db", pixels);
    }
    const std::string hdrl = List("LIST", "hdrl", Chunk("avih", avih) + List("LIST", "strl", Chunk("strf", bih)));
    return List("RIFF", "AVI ", hdrl + List("LIST", "movi", movi));
}

class AnimateTest : public kes::test::HeadlessWindows {
protected:
    void SetUp() override {
        HeadlessWindows::SetUp();
        g_told.clear();
        ASSERT_NE(RegisterTestClass(u"KesAnimateParent", ParentProc), 0);
        m_parent = CreateWindowExW(0, u"KesAnimateParent", u"", WS_POPUP | WS_VISIBLE, 50, 50, 200, 100, nullptr,
                                   nullptr, TestModule(), nullptr);
        // ACS_CENTER keeps the control at 40 x 40 and puts the 4 x 4 clip at offset 18, so it
        // covers 28 to 31 in the parent. The pixel at 30, 30 that Shown reads lies inside it.
        m_animation = CreateWindowExW(0, ANIMATE_CLASSW, u"", WS_CHILD | WS_VISIBLE | ACS_CENTER, 10, 10, 40, 40,
                                      m_parent, reinterpret_cast<HMENU>(1198), nullptr, nullptr);
        ASSERT_NE(m_animation, nullptr);
    }
    void TearDown() override {
        DestroyWindow(m_parent);
        HeadlessWindows::TearDown();
    }
    std::u16string WriteClip(const std::string& bytes) {
        const std::u16string path = u"C:\\clip.avi";
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the control opens it. Each call overwrites the same path.
        std::ofstream(ToLinuxPath(path), std::ios::binary) << bytes;
        return path;
    }
    // The colour the control shows in its middle.
    COLORREF Shown() {
        // RDW_UPDATENOW paints before the call returns, so the pixel read next is the current
        // frame.
        RedrawWindow(m_parent, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        return win::test::WindowPixel(m_parent, 30, 30);
    }
    HWND m_parent = nullptr, m_animation = nullptr;
};

TEST_F(AnimateTest, AClipPlaysItsFramesInTurnAndStopsWhereAskedWithItsParentTold) {
    const COLORREF red = RGB(200, 0, 0), green = RGB(0, 150, 0), blue = RGB(0, 0, 220);
    const std::u16string path = WriteClip(Clip({red, green, blue}));
    ASSERT_TRUE(SendMessageW(m_animation, ACM_OPENW, 0, reinterpret_cast<LPARAM>(path.c_str())));
    EXPECT_EQ(Shown(), red);   // the first frame, once opened
    EXPECT_FALSE(SendMessageW(m_animation, ACM_ISPLAYING, 0, 0));
    ASSERT_TRUE(SendMessageW(m_animation, ACM_PLAY, static_cast<WPARAM>(-1), MAKELONG(0, 0xFFFF)));
    EXPECT_TRUE(SendMessageW(m_animation, ACM_ISPLAYING, 0, 0));
    std::vector<COLORREF> seen;
    ASSERT_TRUE(PumpUntil([&] {
        const COLORREF c = Shown();
        // Only changes are kept, since one frame may be sampled many times. Five entries are
        // enough to see the play wrap from blue back to red.
        if (seen.empty() || seen.back() != c) seen.push_back(c);
        return seen.size() >= 5;
    }));
    EXPECT_EQ(seen, (std::vector<COLORREF>{red, green, blue, red, green}));
    ASSERT_TRUE(SendMessageW(m_animation, ACM_STOP, 0, 0));
    EXPECT_FALSE(SendMessageW(m_animation, ACM_ISPLAYING, 0, 0));
    // A single frame shown once is a seek, and nothing plays.
    ASSERT_TRUE(SendMessageW(m_animation, ACM_PLAY, 1, MAKELONG(2, 2)));
    EXPECT_FALSE(SendMessageW(m_animation, ACM_ISPLAYING, 0, 0));
    EXPECT_EQ(Shown(), blue);
    ASSERT_TRUE(SendMessageW(m_animation, ACM_PLAY, 1, MAKELONG(0, 0)));
    EXPECT_EQ(Shown(), red);
    // The two seeks added nothing: these are the start and stop of the endless play.
    EXPECT_EQ(g_told, (std::vector<WORD>{ACN_START, ACN_STOP}));
    // Frames beyond the clip are refused; a play of two frames once ends by itself.
    EXPECT_FALSE(SendMessageW(m_animation, ACM_PLAY, 1, MAKELONG(0, 3)));
    ASSERT_TRUE(SendMessageW(m_animation, ACM_PLAY, 1, MAKELONG(0, 1)));
    ASSERT_TRUE(PumpUntil([&] { return !SendMessageW(m_animation, ACM_ISPLAYING, 0, 0); }));
    EXPECT_EQ(Shown(), green);
    // The refused play told the parent nothing; the last one added its own start and stop.
    EXPECT_EQ(g_told.size(), 4u);
}

TEST_F(AnimateTest, WhatIsNoUncompressedClipIsRefused) {
    std::string compressed = Clip({RGB(1, 2, 3)});
    // From the tag, 8 skips tag and length, and 16 is the place of the compression field in the
    // header.
    compressed[compressed.find("strf") + 8 + 16] = 1;   // run-length compression
    std::string cut = Clip({RGB(1, 2, 3)});
    // With ten bytes gone, the "movi" list states more than is left, and the parser refuses the
    // clip.
    cut.resize(cut.size() - 10);
    for (const std::string& bytes : {compressed, cut, std::string("RIFF\x04\x00\x00\x00WAVE", 12)}) {
        const std::u16string path = WriteClip(bytes);
        EXPECT_FALSE(SendMessageW(m_animation, ACM_OPENW, 0, reinterpret_cast<LPARAM>(path.c_str())));
        // A failed open leaves no clip, so even a play of the full range is refused.
        EXPECT_FALSE(SendMessageW(m_animation, ACM_PLAY, static_cast<WPARAM>(-1), MAKELONG(0, 0xFFFF)));
    }
    EXPECT_FALSE(SendMessageW(m_animation, ACM_OPENW, 0, reinterpret_cast<LPARAM>(u"C:\\missing.avi")));
    // A numeric id is looked up as a resource, not as a file.
    EXPECT_FALSE(SendMessageW(m_animation, ACM_OPENW, 0, reinterpret_cast<LPARAM>(MAKEINTRESOURCEW(3503))));
    EXPECT_TRUE(g_told.empty());
}

}  // namespace
