// A library of ours loaded by Windows path shares its host's handle table and named objects.
#include "platform/file/Path.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "support/ScopedEnv.h"
#include "support/TempRoot.h"

#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace win;

class ModuleSharing : public kes::test::TempRoot {};

TEST_F(ModuleSharing, ALoadedLibrarySignalsTheHostsHandlesAndNamedObjects) {
    // Copied under the root, so the path is a C: path as a program would name it.
    const std::string dir = ToLinuxPath(u"C:\\Program Files\\Peer");
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(KES_MODULE_PEER, dir + "/ModulePeer.dll");

    HMODULE module = LoadLibraryW(u"C:\\Program Files\\Peer\\ModulePeer.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    auto setEvent = ProcCast<int (*)(HANDLE)>(GetProcAddress(module, "ModulePeerSetEvent"));
    auto signalNamed = ProcCast<int (*)(const char16_t*)>(GetProcAddress(module, "ModulePeerSignalNamed"));
    ASSERT_NE(setEvent, nullptr);
    ASSERT_NE(signalNamed, nullptr);

    HANDLE unnamed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE named = CreateEventW(nullptr, FALSE, FALSE, u"KesModulePeerEvent");
    ASSERT_NE(unnamed, nullptr);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(WaitForSingleObject(unnamed, 0), WAIT_TIMEOUT);

    EXPECT_EQ(setEvent(unnamed), 1);
    EXPECT_EQ(WaitForSingleObject(unnamed, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(signalNamed(u"KesModulePeerEvent"), 1);
    EXPECT_EQ(WaitForSingleObject(named, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(signalNamed(u"KesNoSuchEvent"), 0);

    CloseHandle(unnamed);
    CloseHandle(named);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(test::LoadCount(module), 0);
    EXPECT_EQ(::dlopen((dir + "/ModulePeer.dll").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);  // unloaded
}

// The entry point runs at the first load and the last free, and the library is known by its
// file name while it is loaded; a refused attach fails the load and unloads the library.
TEST_F(ModuleSharing, EntryPointAtFirstLoadAndLastFreeAndHandleByName) {
    const std::string dir = ToLinuxPath(u"C:\\Program Files\\Peer");
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(KES_MODULE_PEER, dir + "/ModulePeer.dll");
    const std::string log = RootPath() + "/entry.log";
    kes::test::ScopedEnv logTo("KES_MODULE_PEER_LOG", log.c_str());
    auto entries = [&] {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };

    EXPECT_EQ(GetModuleHandleW(u"ModulePeer.dll"), nullptr);
    HMODULE module = LoadLibraryW(u"C:\\Program Files\\Peer\\ModulePeer.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_EQ(LoadLibraryW(u"C:\\Program Files\\Peer\\ModulePeer.dll"), module);
    EXPECT_EQ(entries(), "1 1\n");  // once, and its own handle already answers
    EXPECT_TRUE(test::ThreadCallsDisabled(module));
    for (const char16_t* name : {u"modulepeer.DLL", u"ModulePeer", u"C:\\Program Files\\Peer\\ModulePeer.dll",
                                 u"c:/program files/peer/modulepeer.dll"})
        EXPECT_EQ(GetModuleHandleW(name), module);
    EXPECT_EQ(GetModuleHandleW(u"C:\\Other\\ModulePeer.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    int notAModule = 0;
    EXPECT_FALSE(DisableThreadLibraryCalls(reinterpret_cast<HMODULE>(&notAModule)));

    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(entries(), "1 1\n");
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(entries(), "1 1\n0 1\n");  // the detach, while its handle still answers
    EXPECT_EQ(GetModuleHandleW(u"ModulePeer.dll"), nullptr);

    kes::test::ScopedEnv refuse("KES_MODULE_PEER_REFUSE", "1");
    EXPECT_EQ(LoadLibraryW(u"C:\\Program Files\\Peer\\ModulePeer.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
    EXPECT_EQ(entries(), "1 1\n0 1\n1 1\n0 1\n");
    EXPECT_EQ(GetModuleHandleW(u"ModulePeer.dll"), nullptr);
    EXPECT_EQ(::dlopen((dir + "/ModulePeer.dll").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
