/*
 * Exercises the global memory calls the clipboard's handles rest on, then the clipboard itself
 * under a temporary platform root. The clipboard tests cover conversion between the two text
 * formats, the rule that only the opening thread may use the clipboard, and sharing between
 * processes, for which one test forks. Helpers build a handle from text and read the clipboard
 * back as a string.
 */
#include "platform/ui/window/Clipboard.h"

#include "platform/rt/Root.h"
#include "platform/rt/WinError.h"
#include "platform/ui/window/WindowTable.h"
#include "support/TempRoot.h"

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace win;

class ClipboardTest : public kes::test::TempRoot {};

// No such window is made; the clipboard only stores and compares the handle's number.
HWND Fake(UINT_PTR id) { return reinterpret_cast<HWND>(id); }

// The terminator is copied too. The caller owns the block until SetClipboardData succeeds.
HGLOBAL Unicode(const std::u16string& text) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(char16_t));
    std::memcpy(GlobalLock(h), text.c_str(), (text.size() + 1) * sizeof(char16_t));
    GlobalUnlock(h);
    return h;
}

// Gives a marker instead of failing, so a comparison shows that nothing was there. The handle
// stays the clipboard's and is not freed here.
std::u16string UnicodeOnClipboard() {
    HANDLE h = GetClipboardData(CF_UNICODETEXT);
    if (!h) return u"<none>";
    std::u16string text(static_cast<const char16_t*>(GlobalLock(h)));
    GlobalUnlock(h);
    return text;
}

std::string AnsiOnClipboard() {
    HANDLE h = GetClipboardData(CF_TEXT);
    if (!h) return "<none>";
    std::string text(static_cast<const char*>(GlobalLock(h)));
    GlobalUnlock(h);
    return text;
}

TEST(GlobalMemory, MoveableBlocksAreReachedThroughTheirLockAndUnknownHandlesAreRefused) {
    HGLOBAL h = GlobalAlloc(GHND, 6);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), 6u);
    auto* p = static_cast<unsigned char*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    EXPECT_NE(static_cast<void*>(p), h);
    EXPECT_EQ(std::memcmp(p, "\0\0\0\0\0\0", 6), 0);
    // The second lock raises the count to 2, so the first unlock leaves 1 and returns true, and
    // the next reaches 0 and returns false with NO_ERROR. One more has nothing to release and
    // fails with ERROR_NOT_LOCKED.
    EXPECT_TRUE(GlobalLock(h));
    EXPECT_TRUE(GlobalUnlock(h));    // still locked once
    EXPECT_FALSE(GlobalUnlock(h));   // back at zero
    EXPECT_EQ(GetLastError(), NO_ERROR);
    EXPECT_FALSE(GlobalUnlock(h));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    // A fixed block is its own address, unlike the moveable one above.
    HGLOBAL fixed = GlobalAlloc(GPTR, 4);
    EXPECT_EQ(GlobalLock(fixed), fixed);
    EXPECT_EQ(GlobalFree(fixed), nullptr);
    EXPECT_EQ(GlobalFree(h), nullptr);
    // Freed, the handles are unknown.
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // GlobalFree reports failure by returning the handle it was given, and success by null.
    EXPECT_EQ(GlobalFree(h), h);
    EXPECT_EQ(GlobalSize(fixed), 0u);
}

TEST_F(ClipboardTest, TextSetAsUnicodeIsReadAsUnicodeAndAsAnsiUntilEmptied) {
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_UNICODETEXT));
    ASSERT_TRUE(OpenClipboard(Fake(0x1234)));
    ASSERT_TRUE(EmptyClipboard());
    EXPECT_EQ(GetClipboardOwner(), Fake(0x1234));
    HGLOBAL h = Unicode(u"broker.example:443 \u00e9");
    // Read after EmptyClipboard, which raises the number itself, so the increase seen below comes
    // from setting the text.
    const DWORD before = GetClipboardSequenceNumber();
    EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, h), h);
    EXPECT_GT(GetClipboardSequenceNumber(), before);
    EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), h);   // the handle handed over answers
    EXPECT_EQ(UnicodeOnClipboard(), u"broker.example:443 \u00e9");
    // The first 19 characters end with the space; what follows depends on the ANSI code page and
    // is not compared.
    EXPECT_EQ(AnsiOnClipboard().substr(0, 19), "broker.example:443 ");
    ASSERT_TRUE(CloseClipboard());
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
    EXPECT_FALSE(IsClipboardFormatAvailable(2));

    // Set as ANSI, it reads back as Unicode too.
    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_TRUE(EmptyClipboard());
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_UNICODETEXT));
    // The clipboard is open here, so null means no text and not a refused call.
    EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), nullptr);
    HGLOBAL a = GlobalAlloc(GMEM_MOVEABLE, 6);
    std::memcpy(GlobalLock(a), "alice", 6);
    GlobalUnlock(a);
    EXPECT_EQ(SetClipboardData(CF_TEXT, a), a);
    EXPECT_EQ(UnicodeOnClipboard(), u"alice");
    ASSERT_TRUE(CloseClipboard());
}

TEST_F(ClipboardTest, CallsOnAClipboardNotOpenedByTheThreadFail) {
    EXPECT_FALSE(CloseClipboard());
    EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
    EXPECT_FALSE(EmptyClipboard());
    EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
    HGLOBAL h = Unicode(u"x");
    EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, h), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
    GlobalFree(h);   // not taken over
    EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), nullptr);

    // Held by one window: the same window opens again, another (or another thread) does not.
    ASSERT_TRUE(OpenClipboard(Fake(0x10)));
    EXPECT_TRUE(OpenClipboard(Fake(0x10)));
    EXPECT_FALSE(OpenClipboard(Fake(0x20)));
    EXPECT_EQ(GetOpenClipboardWindow(), Fake(0x10));
    // Both start as true, so the checks below fail unless the thread really ran and was refused.
    bool otherOpened = true, otherClosed = true;
    // The same window value is used on purpose: the hold belongs to the thread as well as to the
    // window.
    std::thread([&] {
        otherOpened = OpenClipboard(Fake(0x10)) != 0;
        otherClosed = CloseClipboard() != 0;
    }).join();
    EXPECT_FALSE(otherOpened);
    EXPECT_FALSE(otherClosed);
    ASSERT_TRUE(CloseClipboard());
    EXPECT_EQ(GetOpenClipboardWindow(), nullptr);
    EXPECT_TRUE(OpenClipboard(Fake(0x20)));
    EXPECT_TRUE(CloseClipboard());
}

TEST_F(ClipboardTest, TheSessionSharesOneClipboardKeptInAFileOnlyItsUserReads) {
    // Another process of the session copies and ends with the clipboard still open: its text
    // stays, and its hold ends with it.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child ends through _exit, so no test teardown or exit handlers run in it, and its exit
    // status carries the result to the parent.
    if (child == 0) {
        bool ok = OpenClipboard(nullptr) && EmptyClipboard();
        ok = ok && SetClipboardData(CF_UNICODETEXT, Unicode(u"s3cret\r\nline two")) != nullptr;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    // Waiting also reaps the child; until then its process entry would remain after its end.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(OpenClipboard(nullptr));
    // The parent holds no handle for this text, so it is built from the file the child wrote.
    EXPECT_EQ(UnicodeOnClipboard(), u"s3cret\r\nline two");
    EXPECT_EQ(AnsiOnClipboard(), "s3cret\r\nline two");
    ASSERT_TRUE(CloseClipboard());
    struct stat st{};
    ASSERT_EQ(::stat(PlatformPath(ui_detail::WindowTable::SessionFolder() + "clipboard").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
