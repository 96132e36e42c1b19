// A library of ours loaded by Windows path shares its host's handle table and named objects.
#include "platform/file/Path.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Sync.h"
#include "platform/sync/Wait.h"
#include "support/TempRoot.h"

#include <dlfcn.h>
#include <filesystem>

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

}  // namespace
