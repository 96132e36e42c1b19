/*
 * Exercises CDC and the window contexts built on it against a real drawing window. The tests cover
 * which object a selection or a handle lookup answers, who deletes a context, what drawing leaves
 * on the surface and which failures throw. Most of them wrap the fixture's own context, dc, in a
 * temporary CDC, so the wrapper must never delete it. Objects selected into dc are taken out again
 * before their destructors run, because GDI does not properly delete an object that is still in
 * use.
 */
#include "platform/mfc/gdi/DC.h"

#include "platform/gdi/DrawingWindow_test.h"
#include "platform/mfc/gdi/ClientDC.h"
#include "platform/mfc/gdi/PaintDC.h"
#include "platform/mfc/gdi/WindowDC.h"
#include "platform/ui/window/Paint.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

using namespace win;
using mfc::CResourceException;

struct MfcDCTest : kes::test::DrawingWindow {
    void TearDown() override {
        // Contexts and GDI objects sit in separate maps, so both need emptying, and this happens
        // before the base class ends the window.
        mfc::CDC::DeleteTempMap();
        mfc::CGdiObject::DeleteTempMap();
        DrawingWindow::TearDown();
    }
};

TEST_F(MfcDCTest, SelectingAnswersThePreviousObject) {
    mfc::CDC* on = mfc::CDC::FromHandle(dc);
    mfc::CFont first, second;
    ASSERT_TRUE(first.CreatePointFont(80, u"Tahoma"));
    ASSERT_TRUE(second.CreatePointFont(120, u"Tahoma"));

    // The context's own font has no object: a temporary one stands for it, the same each time.
    mfc::CFont* original = on->SelectObject(&first);
    ASSERT_NE(original, nullptr);
    EXPECT_EQ(original->m_hObject, GetStockObject(SYSTEM_FONT));
    // The font converts to its HFONT here, so this looks the same handle up a second time.
    EXPECT_EQ(mfc::CFont::FromHandle(*original), original);
    // An object of the test holds this handle, so that very object comes back and no temporary is
    // made.
    EXPECT_EQ(on->SelectObject(&second), &first);
    EXPECT_EQ(on->SelectObject(&first), &second);
    EXPECT_EQ(GetCurrentObject(dc, OBJ_FONT), first.m_hObject);
    // Puts the context's own font back, which leaves both test fonts unselected when they are
    // destroyed.
    EXPECT_EQ(on->SelectObject(original), &first);

    mfc::CPen pen(PS_SOLID, 1, RGB(255, 0, 0));
    mfc::CBrush brush(RGB(0, 255, 0));
    mfc::CPen* oldPen = on->SelectObject(&pen);
    mfc::CBrush* oldBrush = on->SelectObject(&brush);
    ASSERT_NE(oldPen, nullptr);
    ASSERT_NE(oldBrush, nullptr);
    EXPECT_EQ(on->SelectObject(oldPen), &pen);
    EXPECT_EQ(on->SelectObject(oldBrush), &brush);
    // Stock objects come back as the general kind.
    mfc::CGdiObject* before = on->SelectStockObject(BLACK_PEN);
    // oldPen was selected again above, so it is the pen that BLACK_PEN replaces.
    EXPECT_EQ(before->m_hObject, oldPen->m_hObject);
    EXPECT_EQ(on->SelectStockObject(WHITE_PEN)->m_hObject, GetStockObject(BLACK_PEN));
    // No stock object has this index, so the call answers null before it touches the context.
    EXPECT_EQ(on->SelectStockObject(200), nullptr);

    // Bitmaps go into memory contexts only.
    mfc::CDC memory;
    ASSERT_TRUE(memory.CreateCompatibleDC(on));
    mfc::CBitmap bitmap;
    ASSERT_TRUE(bitmap.CreateCompatibleBitmap(on, 16, 8));
    BITMAP bm{};
    ASSERT_NE(bitmap.GetBitmap(&bm), 0);
    EXPECT_EQ(bm.bmWidth, 16);
    EXPECT_EQ(bm.bmHeight, 8);
    mfc::CBitmap* blank = memory.SelectObject(&bitmap);
    ASSERT_NE(blank, nullptr);
    // The bitmap has to come out first. GDI lets a bitmap sit in one context at a time, so the
    // refusal below is then due to the window context alone.
    EXPECT_EQ(memory.SelectObject(blank), &bitmap);
    EXPECT_EQ(on->SelectObject(&bitmap), nullptr);
}

TEST_F(MfcDCTest, FromHandleGivesTheOwningObjectOrOneTemporaryPerThread) {
    mfc::CDC* temporary = mfc::CDC::FromHandle(dc);
    ASSERT_NE(temporary, nullptr);
    EXPECT_EQ(temporary->m_hDC, dc);
    EXPECT_EQ(mfc::CDC::FromHandle(dc), temporary);
    EXPECT_EQ(mfc::CDC::FromHandle(nullptr), nullptr);

    mfc::CDC* elsewhere = nullptr;
    std::thread([&] {
        elsewhere = mfc::CDC::FromHandle(dc);
        EXPECT_EQ(elsewhere->m_hDC, dc);
    }).join();   // its temporaries go with it, and the context stays
    // temporary is still alive, so its address cannot have been used again for the other thread's
    // object. That object is gone, and its pointer is only compared, not followed.
    EXPECT_NE(elsewhere, temporary);
    // A dead context would answer 0, so 96 shows that the handle survived the thread's end.
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 96);

    // The clean-up lets go of the handle without releasing it.
    mfc::CDC::DeleteTempMap();
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 96);
    // temporary went with the clean-up and must not be followed any more; the lookup makes a new
    // object for the handle.
    EXPECT_EQ(mfc::CDC::FromHandle(dc)->m_hDC, dc);

    // An object holding the handle wins over temporaries, and leaves it when detached.
    mfc::CDC owner;
    ASSERT_TRUE(owner.Attach(dc));
    // Refused because owner already holds a handle, even though it is the same one.
    EXPECT_FALSE(owner.Attach(dc));
    EXPECT_EQ(mfc::CDC::FromHandle(dc), &owner);
    // Detaching also keeps owner's destructor from deleting the fixture's context.
    EXPECT_EQ(owner.Detach(), dc);
    EXPECT_NE(mfc::CDC::FromHandle(dc), &owner);

    // GDI objects likewise, and the temporary's clean-up leaves the object alive.
    HPEN raw = CreatePen(PS_SOLID, 2, RGB(1, 2, 3));
    mfc::CPen* pen = mfc::CPen::FromHandle(raw);
    EXPECT_EQ(pen->m_hObject, ToGdiObj(raw));
    EXPECT_EQ(mfc::CPen::FromHandle(raw), pen);
    mfc::CGdiObject::DeleteTempMap();
    LOGPEN lp{};
    EXPECT_EQ(GetObjectW(ToGdiObj(raw), sizeof lp, &lp), static_cast<int>(sizeof lp));
    EXPECT_EQ(lp.lopnColor, RGB(1, 2, 3));
    // Only a temporary ever stood for this pen, so the test has to delete it itself.
    DeleteObject(ToGdiObj(raw));
}

TEST_F(MfcDCTest, OwnedContextsAreDeletedAndStatesRestored) {
    HDC handle = nullptr;
    {
        mfc::CDC memory;
        ASSERT_TRUE(memory.CreateCompatibleDC(nullptr));
        // The bare value is kept so that the handle can be probed after its object is gone.
        handle = memory.m_hDC;
        // The refusal comes before a second context is made, so the first handle stays in place.
        EXPECT_FALSE(memory.CreateCompatibleDC(nullptr));
        EXPECT_EQ(memory.m_hDC, handle);
        EXPECT_EQ(memory.GetDeviceCaps(BITSPIXEL), 32);
    }
    EXPECT_EQ(GetDeviceCaps(handle, LOGPIXELSY), 0);   // gone with its object

    mfc::CDC* on = mfc::CDC::FromHandle(dc);
    mfc::CFont saved, later;
    ASSERT_TRUE(saved.CreatePointFont(80, u"Tahoma"));
    ASSERT_TRUE(later.CreatePointFont(140, u"Tahoma"));
    on->SelectObject(&saved);
    on->SetTextColor(RGB(9, 9, 9));
    const int level = on->SaveDC();
    ASSERT_NE(level, 0);
    on->SelectObject(&later);
    on->SetTextColor(RGB(200, 0, 0));
    // Brings back the font and the colour together: later gives way to saved, and 200, 0, 0 to 9,
    // 9, 9.
    ASSERT_TRUE(on->RestoreDC(level));
    EXPECT_EQ(GetCurrentObject(dc, OBJ_FONT), saved.m_hObject);
    EXPECT_EQ(on->GetTextColor(), RGB(9, 9, 9));
    // The saved font is still selected after the restore, so a stock font replaces it before its
    // destructor runs.
    on->SelectStockObject(SYSTEM_FONT);
}

TEST_F(MfcDCTest, DrawingCallsReachTheSurface) {
    Clear(RGB(255, 255, 255));
    mfc::CDC* on = mfc::CDC::FromHandle(dc);
    on->FillSolidRect(10, 10, 20, 10, RGB(0, 0, 255));
    EXPECT_EQ(CountOther({10, 10, 30, 20}, RGB(0, 0, 255)), 0);
    // The fill starts at 10 and is 20 wide, so it ends at column 29 and column 30 keeps the white
    // of Clear.
    EXPECT_EQ(GetPixel(dc, 30, 10), RGB(255, 255, 255));
    EXPECT_EQ(on->GetBkColor(), RGB(0, 0, 255));

    mfc::CBrush red(RGB(255, 0, 0));
    mfc::CRect box(40, 10, 50, 20);
    on->FillRect(box, &red);
    EXPECT_EQ(CountOther(box, RGB(255, 0, 0)), 0);

    mfc::CPen green(PS_SOLID, 1, RGB(0, 255, 0));
    mfc::CPen* old = on->SelectObject(&green);
    on->MoveTo(60, 15);
    // The first MoveTo set the position, so the second one answers that same point as the previous
    // position.
    EXPECT_EQ(on->MoveTo(60, 15), mfc::CPoint(60, 15));
    on->LineTo(80, 15);
    // Column 70 is halfway along. LineTo leaves out its end point, so column 80 would prove
    // nothing.
    EXPECT_EQ(GetPixel(dc, 70, 15), RGB(0, 255, 0));
    on->SelectObject(old);

    // Clipping to a region keeps drawing inside it.
    mfc::CRgn clip;
    ASSERT_TRUE(clip.CreateRectRgn(100, 0, 110, 50));
    EXPECT_EQ(on->SelectClipRgn(&clip), SIMPLEREGION);
    // Asks for columns 90 to 119, but the region lets through only 100 to 109.
    on->FillSolidRect(90, 10, 30, 10, RGB(0, 0, 0));
    EXPECT_EQ(GetPixel(dc, 95, 15), CLR_INVALID);   // outside the clip
    // The clip has to go first, because GetPixel cannot read a point outside it.
    on->SelectClipRgn(nullptr);
    EXPECT_EQ(GetPixel(dc, 105, 15), RGB(0, 0, 0));
    EXPECT_EQ(GetPixel(dc, 95, 15), RGB(255, 255, 255));

    // The last fill left the background colour black. In opaque mode the text cells would be
    // painted black, and the count below would pass without a single letter drawn.
    on->SetBkMode(TRANSPARENT);
    on->SetTextColor(RGB(0, 0, 0));
    const mfc::CSize extent = on->GetTextExtent(u"Kestrova", 8);
    EXPECT_GT(extent.cx, 0);
    EXPECT_GT(extent.cy, 0);
    ASSERT_TRUE(on->TextOut(10, 40, u"Kestrova", 8));
    EXPECT_GT(CountOther({10, 40, 10 + extent.cx, 40 + extent.cy}, RGB(255, 255, 255)), 0);

    // A shortened text is worked on in a copy: the caller's stays as it was.
    const char16_t text[] = u"A text far too long for its box";
    mfc::CRect narrow(10, 70, 60, 90);
    EXPECT_GT(on->DrawText(text, -1, narrow, DT_SINGLELINE | DT_END_ELLIPSIS | DT_MODIFYSTRING), 0);
    EXPECT_EQ(std::u16string(text), u"A text far too long for its box");
}

TEST_F(MfcDCTest, PalettesSelectAndRealize) {
    mfc::CDC* on = mfc::CDC::FromHandle(dc);
    // LOGPALETTE declares room for one entry, so this struct repeats its layout with four.
    struct Palette4 { WORD version; WORD count; PALETTEENTRY entries[4]; } raw{0x300, 4, {}};
    raw.entries[1] = {255, 0, 0, 0};
    mfc::CPalette palette;
    ASSERT_TRUE(palette.CreatePalette(reinterpret_cast<const LOGPALETTE*>(&raw)));
    EXPECT_EQ(palette.GetEntryCount(), 4);
    PALETTEENTRY second{};
    // Reads one entry starting at index 1, the red one set above.
    EXPECT_EQ(palette.GetPaletteEntries(1, 1, &second), 1u);
    EXPECT_EQ(second.peRed, 255);

    mfc::CPalette* previous = on->SelectPalette(&palette, FALSE);
    ASSERT_NE(previous, nullptr);
    EXPECT_EQ(previous->m_hObject, GetStockObject(DEFAULT_PALETTE));
    EXPECT_EQ(on->RealizePalette(), 0u);   // a true-colour display maps nothing
    // Selecting the default palette again frees the test's palette before it is destroyed.
    EXPECT_EQ(on->SelectPalette(previous, FALSE), &palette);
}

TEST_F(MfcDCTest, WindowContextsComeAndGoWithTheirObjects) {
    Clear(RGB(255, 255, 255));
    {
        // The inner block ends the context's life, so the check after it reads pixels drawn
        // through a context already released.
        mfc::CClientDC client(window);
        ASSERT_NE(client.m_hDC, nullptr);
        client.FillSolidRect(0, 0, 4, 4, RGB(10, 20, 30));
    }
    EXPECT_EQ(GetPixel(dc, 1, 1), RGB(10, 20, 30));
    {
        mfc::CWindowDC whole(window);
        ASSERT_NE(whole.m_hDC, nullptr);
        EXPECT_EQ(whole.GetPixel(1, 1), RGB(10, 20, 30));   // a popup without frame: the same origin
    }

    // Gives the window something to paint; the update area checked next is what CPaintDC takes up.
    InvalidateRect(window, nullptr, FALSE);
    RECT update{};
    ASSERT_TRUE(GetUpdateRect(window, &update, FALSE));
    {
        mfc::CPaintDC paint(window);
        ASSERT_NE(paint.m_hDC, nullptr);
        EXPECT_EQ(paint.m_ps.hdc, paint.m_hDC);
        EXPECT_EQ(mfc::CRect(paint.m_ps.rcPaint), mfc::CRect(0, 0, kWidth, kHeight));
    }
    EXPECT_FALSE(GetUpdateRect(window, &update, FALSE));   // painted: EndPaint ran
}

TEST_F(MfcDCTest, WhatCannotBeMadeThrowsResourceException) {
    // A value that belongs to no window, so each of the three contexts fails to be made.
    const HWND gone = reinterpret_cast<HWND>(0x7777);
    struct Case { const char* what; std::function<void()> make; };
    const Case cases[] = {
        {"paint context", [&] { mfc::CPaintDC paint(gone); }},
        {"client context", [&] { mfc::CClientDC client(gone); }},
        {"window context", [&] { mfc::CWindowDC whole(gone); }},
        {"pen of no style", [] { mfc::CPen pen(99, 1, RGB(0, 0, 0)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stays false when nothing is thrown or when the exception is of another kind, so both
        // fail the check.
        bool threw = false;
        try {
            c.make();
        } catch (mfc::CException* e) {
            threw = e->IsKindOf(RUNTIME_CLASS(CResourceException));
            // The exception is caught by pointer, so the handler has to free it through its own
            // Delete.
            e->Delete();
        }
        EXPECT_TRUE(threw);
    }
}

}  // namespace
