/*
 * Drives the folder browser both ways it can be answered: by a function the test sets, and by a
 * simulated person. The dialog is modal and blocks the thread that opens it, so Browse starts a
 * worker that waits for the window and works it with messages. Browse then joins the worker and
 * turns the result into a path or a marker text. The Recording callback logs what the browser
 * tells it in g_told, which tests reset before browsing and compare afterwards.
 */
#include "platform/shell/Shell.h"

#include "platform/gdi/Gdi.h"
#include "platform/shell/FolderBrowser.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/input/InputDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/ModalTest.h"
#include "platform/ui/controls/StdControls.h"
#include "platform/ui/window/Window.h"
#include "support/HeadlessWindows.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win;

class FolderBrowserTest : public kes::test::HeadlessWindows {
protected:
    void TearDown() override {
        // Takes the answer away so that the next test meets the real dialog again. The functions
        // set by tests may also refer to locals that no longer exist.
        test::SetFolderBrowserAnswer(nullptr);
        HeadlessWindows::TearDown();
    }
    // The path the browser gives back, or "<cancel>" / "<no path>". With `person` the browser's
    // window is worked by it from another thread.
    std::u16string Browse(UINT flags, std::u16string* display = nullptr,
                          const std::function<void(HWND)>& person = nullptr, BFFCALLBACK callback = nullptr,
                          LPARAM data = 0) {
        std::thread worker;
        if (person) {
            worker = std::thread([&] {
                // Started before the dialog exists, so it has to wait for it, here for up to ten
                // seconds.
                HWND box = test::WaitForModal(10000);
                if (box == nullptr) {
                    ADD_FAILURE() << "no folder browser";
                    return;
                }
                person(box);
            });
        }
        WCHAR name[MAX_PATH] = {};
        BROWSEINFOW info{};
        info.pszDisplayName = name;
        info.lpszTitle = u"Choose the log folder";
        info.ulFlags = flags;
        info.lpfn = callback;
        info.lParam = data;
        PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info);
        // The worker refers to this call's arguments and to the test's locals, so it must end
        // before they do. Destroying a thread that was not joined would also end the process.
        if (worker.joinable()) worker.join();
        if (!list) return u"<cancel>";
        WCHAR path[MAX_PATH];
        // An item can be chosen and still have no path, which is why "<no path>" is told apart
        // from the null list of a cancelled dialog.
        const BOOL ok = SHGetPathFromIDListW(list, path);
        // The list belongs to the caller and is freed once the path has been taken out.
        CoTaskMemFree(list);
        if (display) *display = name;
        return ok ? std::u16string(path) : u"<no path>";
    }
    static std::vector<std::u16string> Rows(HWND box) {
        HWND list = GetDlgItem(box, detail::kBrowseList);
        std::vector<std::u16string> rows;
        const int count = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0));
        for (int i = 0; i < count; ++i) {
            // Zeroed, so a row whose text could not be read comes out as an empty string.
            WCHAR text[300] = {};
            SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
            rows.emplace_back(text);
        }
        return rows;
    }
    static std::u16string Text(HWND box, int id) {
        WCHAR text[300] = {};
        GetDlgItemTextW(box, id, text, 300);
        return text;
    }
    static bool Has(const std::vector<std::u16string>& rows, const std::u16string& row) {
        return std::find(rows.begin(), rows.end(), row) != rows.end();
    }
    // Highlights the row as a click does; with `twice` it is double clicked.
    static void Click(HWND box, const std::u16string& row, bool twice) {
        // The rows are read afresh, since opening a folder refills the list and old positions no
        // longer hold.
        const auto rows = Rows(box);
        const auto at = std::find(rows.begin(), rows.end(), row);
        ASSERT_NE(at, rows.end()) << "no row";
        HWND list = GetDlgItem(box, detail::kBrowseList);
        SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(at - rows.begin()), 0);
        // LB_SETCURSEL moves the highlight without telling the parent, so the notification a real
        // click would cause is sent by hand. Being sent and not posted, it has been handled by the
        // time this returns.
        SendMessageW(box, WM_COMMAND, MAKELONG(detail::kBrowseList, LBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
        if (twice)
            SendMessageW(box, WM_COMMAND, MAKELONG(detail::kBrowseList, LBN_DBLCLK), reinterpret_cast<LPARAM>(list));
    }
};

// What a callback was told, in order, written on the browser's thread.
struct Told {
    std::vector<std::u16string> events;
    bool selectAtStart = false;
    std::u16string start;
};
// The browser calls a plain function, which cannot capture anything, so its log lives here. There
// is no lock: tests fill it before Browse and read it after Browse has returned.
Told g_told;

int Recording(HWND window, UINT message, LPARAM lParam, LPARAM data) {
    // The value given as lParam in BROWSEINFOW must come back with each message.
    EXPECT_EQ(data, 77);
    if (message == BFFM_INITIALIZED) {
        g_told.events.push_back(u"init");
        // TRUE says that the selection is a string; FALSE would mean an identifier list.
        if (g_told.selectAtStart) SendMessageW(window, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(g_told.start.c_str()));
    } else if (message == BFFM_SELCHANGED) {
        WCHAR path[MAX_PATH] = {};
        const bool fileSystem = SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(lParam), path) != FALSE;
        g_told.events.push_back(fileSystem ? std::u16string(path) : u"<namespace>");
        // Echoes the path to the status line, where a test can see that the callback's messages
        // reach the window.
        if (fileSystem) SendMessageW(window, BFFM_SETSTATUSTEXTW, 0, reinterpret_cast<LPARAM>(path));
    }
    return 0;
}

TEST_F(FolderBrowserTest, TheTestAnswersTheDialog) {
    std::filesystem::create_directories(RootPath() + "/drive_c/Logs/Kestrova");
    // With no answer set a person is there: one who cancels.
    EXPECT_EQ(Browse(BIF_RETURNONLYFSDIRS, nullptr, [](HWND box) { PostMessageW(box, WM_COMMAND, IDCANCEL, 0); }),
              u"<cancel>");

    std::u16string asked;
    test::SetFolderBrowserAnswer([&](const std::u16string& title) -> std::optional<std::u16string> {
        asked = title;
        return u"C:\\Logs\\Kestrova";
    });
    std::u16string display;
    EXPECT_EQ(Browse(BIF_RETURNONLYFSDIRS, &display), u"C:\\Logs\\Kestrova");
    EXPECT_EQ(asked, u"Choose the log folder");
    EXPECT_EQ(display, u"Kestrova");

    // An empty optional stands for cancelling, unlike a null function, which brings the real
    // dialog back.
    test::SetFolderBrowserAnswer([](const std::u16string&) { return std::optional<std::u16string>(); });
    EXPECT_EQ(Browse(0), u"<cancel>");

    // A shell namespace item has no file-system path, and file-system-only browsing refuses it.
    test::SetFolderBrowserAnswer([](const std::u16string&) {
        return std::optional<std::u16string>(u"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}");
    });
    // The same item gives two results: with no flags it is accepted but has no path, and with
    // BIF_RETURNONLYFSDIRS the browser treats it as cancelled.
    EXPECT_EQ(Browse(0), u"<no path>");
    EXPECT_EQ(Browse(BIF_RETURNONLYFSDIRS), u"<cancel>");
}

TEST_F(FolderBrowserTest, APersonWalksTheFoldersWhileTheCallbackFollowsTheSelection) {
    for (const char* folder : {"Tools/Cisco/Profiles", "Tools/bin", "Apps"})
        std::filesystem::create_directories(RootPath() + "/drive_c/" + folder);
    g_told = Told{};
    std::u16string display;
    const std::u16string chosen = Browse(BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT, &display, [&](HWND box) {
        EXPECT_EQ(test::ReadModal(box)->caption, u"Browse For Folder");
        EXPECT_EQ(Text(box, detail::kBrowseTitle), u"Choose the log folder");
        EXPECT_TRUE(IsWindowVisible(GetDlgItem(box, detail::kBrowseStatus)));
        // The computer is open: only the drives, and OK refuses what has no path.
        auto rows = Rows(box);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0], u"C:\\");
        EXPECT_FALSE(Has(rows, u".."));
        EXPECT_EQ(Text(box, detail::kBrowsePath), u"Computer");
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(box, IDOK)));
        // Sent straight to the dialog, past the disabled button, to show that the command itself
        // is refused as well and the window stays open.
        SendMessageW(box, WM_COMMAND, IDOK, 0);
        EXPECT_TRUE(IsWindow(box));

        Click(box, u"C:\\", true);
        rows = Rows(box);
        EXPECT_TRUE(Has(rows, u"..") && Has(rows, u"[Tools]") && Has(rows, u"[Apps]"));
        // Apps was created last but must be listed first, so the rows are sorted and not in order
        // of creation.
        EXPECT_LT(std::find(rows.begin(), rows.end(), u"[Apps]"), std::find(rows.begin(), rows.end(), u"[Tools]"));
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(box, IDOK)));
        Click(box, u"[Tools]", true);
        EXPECT_EQ(Text(box, detail::kBrowsePath), u"C:\\Tools");
        EXPECT_EQ(Text(box, detail::kBrowseStatus), u"C:\\Tools");   // the callback's text
        EXPECT_TRUE(Has(Rows(box), u"[Cisco]") && Has(Rows(box), u"[bin]"));
        Click(box, u"..", true);
        EXPECT_EQ(Text(box, detail::kBrowsePath), u"C:\\");
        // Enter in the list opens the highlighted folder; the OK button then takes it.
        Click(box, u"[Tools]", false);
        // Posted to go through the dialog's message loop, as a real key press does; sending it
        // would call the list's window procedure directly. The effect comes later, hence the wait
        // on the next line.
        PostMessageW(GetDlgItem(box, detail::kBrowseList), WM_KEYDOWN, VK_RETURN, 0);
        EXPECT_TRUE(kes::test::WaitUntil([&] { return Has(Rows(box), u"[Cisco]"); }, std::chrono::seconds(10)));
        EXPECT_TRUE(IsWindow(box));
        Click(box, u"[Cisco]", false);
        EXPECT_EQ(Text(box, detail::kBrowseStatus), u"C:\\Tools\\Cisco");
        // The picture goes to the folder named by this variable when it is set, and otherwise into
        // the test's own root.
        const char* pictures = std::getenv("KES_TEST_PICTURES");
        EXPECT_TRUE(test::WriteWindowPng(box, (pictures ? std::string(pictures) : RootPath()) + "/folder-browser.png"));
        test::PressButton(box, IDOK);
    }, &Recording, 77);
    EXPECT_EQ(chosen, u"C:\\Tools\\Cisco");
    EXPECT_EQ(display, u"Cisco");
    const std::vector<std::u16string> expected{u"init",     u"C:\\",  u"C:\\Tools", u"C:\\",
                                               u"C:\\Tools", u"C:\\Tools\\Cisco"};
    EXPECT_EQ(g_told.events, expected);
}

TEST_F(FolderBrowserTest, TheCallbackChoosesWhereItStartsAndTheComputerHasNoPath) {
    std::filesystem::create_directories(RootPath() + "/drive_c/Tools/Cisco");
    struct Case {
        const char16_t* start;
        UINT flags;
        bool statusShown;
        const char16_t* path;  // shown in the path field
        const char16_t* result;
    } cases[] = {
        {u"C:\\Tools\\Cisco\\", BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT, true, u"C:\\Tools\\Cisco", u"C:\\Tools\\Cisco"},
        {u"c:/tools", BIF_RETURNONLYFSDIRS, false, u"C:\\Tools", u"C:\\Tools"},
        {u"C:\\", BIF_RETURNONLYFSDIRS, false, u"C:\\", u"C:\\"},
        // A folder that is not there leaves the computer selected, which only a browser that
        // takes any item gives back, without a path.
        {u"C:\\Missing", 0, false, u"Computer", u"<no path>"},
    };
    // The start is chosen by the callback during initialization, so the worker only reads the
    // fields and presses OK. "c:/tools" must come back as "C:\Tools", with backslashes and the
    // case the folder has on disk, and a trailing separator must be dropped except on a drive
    // root.
    for (const Case& c : cases) {
        g_told = Told{};
        g_told.selectAtStart = true;
        g_told.start = c.start;
        const std::u16string chosen = Browse(c.flags, nullptr, [&](HWND box) {
            EXPECT_EQ(IsWindowVisible(GetDlgItem(box, detail::kBrowseStatus)) != FALSE, c.statusShown);
            EXPECT_EQ(Text(box, detail::kBrowsePath), c.path);
            test::PressButton(box, IDOK);
        }, &Recording, 77);
        EXPECT_EQ(chosen, c.result) << std::string(c.start, c.start + std::char_traits<char16_t>::length(c.start));
    }
    // A selection sent as an identifier list, the form the callback is told.
    std::u16string shown;
    EXPECT_EQ(Browse(0, nullptr, [&](HWND box) {
        PIDLIST_ABSOLUTE item = detail::MakeItemList(u"C:\\Tools");
        SendMessageW(box, BFFM_SETSELECTIONW, FALSE, reinterpret_cast<LPARAM>(item));
        // Can be freed at once, because SendMessageW returns only after the browser has handled
        // the selection.
        CoTaskMemFree(item);
        shown = Text(box, detail::kBrowsePath);
        test::PressButton(box, IDCANCEL);
    }), u"<cancel>");
    // Read on the worker before it cancels, and compared here after Browse has joined that thread.
    EXPECT_EQ(shown, u"C:\\Tools");
}

}  // namespace
