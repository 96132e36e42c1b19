#include "platform/shell/Shell.h"

#include "support/TempRoot.h"

#include <filesystem>
#include <string>

namespace {

using namespace win;

class FolderBrowserTest : public kes::test::TempRoot {
protected:
    void TearDown() override {
        test::SetFolderBrowserAnswer(nullptr);
        TempRoot::TearDown();
    }
    // The path the browser gives back, or "<cancel>" / "<no path>".
    std::u16string Browse(UINT flags, std::u16string* display = nullptr) {
        WCHAR name[MAX_PATH] = {};
        BROWSEINFOW info{};
        info.pszDisplayName = name;
        info.lpszTitle = u"Choose the log folder";
        info.ulFlags = flags;
        PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info);
        if (!list) return u"<cancel>";
        WCHAR path[MAX_PATH];
        const BOOL ok = SHGetPathFromIDListW(list, path);
        CoTaskMemFree(list);
        if (display) *display = name;
        return ok ? std::u16string(path) : u"<no path>";
    }
};

TEST_F(FolderBrowserTest, TheTestAnswersTheDialog) {
    std::filesystem::create_directories(RootPath() + "/drive_c/Logs/Kestrova");
    EXPECT_EQ(Browse(BIF_RETURNONLYFSDIRS), u"<cancel>");  // nobody there to choose

    std::u16string asked;
    test::SetFolderBrowserAnswer([&](const std::u16string& title) -> std::optional<std::u16string> {
        asked = title;
        return u"C:\\Logs\\Kestrova";
    });
    std::u16string display;
    EXPECT_EQ(Browse(BIF_RETURNONLYFSDIRS, &display), u"C:\\Logs\\Kestrova");
    EXPECT_EQ(asked, u"Choose the log folder");
    EXPECT_EQ(display, u"Kestrova");

    test::SetFolderBrowserAnswer([](const std::u16string&) { return std::optional<std::u16string>(); });
    EXPECT_EQ(Browse(0), u"<cancel>");

    // A shell namespace item has no file-system path, and file-system-only browsing refuses it.
    test::SetFolderBrowserAnswer([](const std::u16string&) {
        return std::optional<std::u16string>(u"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}");
    });
    EXPECT_EQ(Browse(0), u"<no path>");
    EXPECT_EQ(Browse(BIF_RETURNONLYFSDIRS), u"<cancel>");
}

}  // namespace
