/*
 * Checks the drive calls, the device handles and the shell display names against one drive table,
 * which the tests change through SetDrive and RemoveDrive. The first test reads the defaults with
 * no drive added. The second adds three drives and follows them through the root list, the drive
 * type, the media query and the shell item, then removes one and sees it gone.
 */
#include "platform/file/Devices.h"

#include "platform/file/File.h"
#include "platform/rt/WinError.h"
#include "platform/shell/ShellItem.h"
#include "platform/sync/Handle.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace win;

namespace {

constexpr IID kOtherInterface = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

class DevicesTest : public kes::test::TempRoot {
protected:
    static std::vector<std::u16string> Roots() {
        const DWORD needed = GetLogicalDriveStringsW(0, nullptr);
        std::u16string buffer(needed, u'\0');
        const DWORD length = GetLogicalDriveStringsW(needed, buffer.data());
        EXPECT_EQ(length + 1, needed);
        std::vector<std::u16string> roots;
        for (std::size_t at = 0; at < length;) {
            std::u16string root(buffer.c_str() + at);
            at += root.size() + 1;
            roots.push_back(root);
        }
        return roots;
    }
    // Gives 0 when the open or the query fails. Error is written only when the open fails, so the
    // caller sets it beforehand.
    static DWORD DeviceTypeOf(const char16_t* path, DWORD* error = nullptr) {
        HANDLE device = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
        if (device == INVALID_HANDLE_VALUE) {
            if (error) *error = GetLastError();
            return 0;
        }
        BYTE buffer[5080] = {};
        DWORD returned = 0;
        const BOOL ok = DeviceIoControl(device, IOCTL_STORAGE_GET_MEDIA_TYPES_EX, nullptr, 0, buffer, sizeof(buffer),
                                        &returned, nullptr);
        CloseHandle(device);
        if (!ok) return 0;
        return reinterpret_cast<GET_MEDIA_TYPES*>(buffer)->DeviceType;
    }
};

TEST_F(DevicesTest, WithoutATableTheRootsDrivesAndTheLinuxRootAreFixed) {
    EXPECT_EQ(Roots(), (std::vector<std::u16string>{u"C:\\", u"Z:\\"}));
    EXPECT_EQ(GetDriveTypeW(u"C:\\"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW(u"z:"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW(u"Q:\\"), DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(GetDriveTypeW(u"C:\\Windows"), DRIVE_NO_ROOT_DIR);
    // A short buffer gets the size it needs.
    WCHAR tiny[3];
    // Two roots of 4 characters each and the null that ends the list make 9.
    EXPECT_EQ(GetLogicalDriveStringsW(3, tiny), 9u);
}

TEST_F(DevicesTest, TheTableGivesTypesMediaAndNames) {
    test::SetDrive(u'D', DRIVE_CDROM, u"cd", u"");
    // The lower-case letter must come back as E: in the list and in the names.
    test::SetDrive(u'e', DRIVE_CDROM, u"dvd", u"BACKUP_2024");
    test::SetDrive(u'F', DRIVE_REMOVABLE, u"", u"");
    EXPECT_EQ(Roots(), (std::vector<std::u16string>{u"C:\\", u"D:\\", u"E:\\", u"F:\\", u"Z:\\"}));
    EXPECT_EQ(GetDriveTypeW(u"D:\\"), DRIVE_CDROM);
    EXPECT_EQ(GetDriveTypeW(u"E"), DRIVE_CDROM);
    EXPECT_EQ(GetDriveTypeW(u"F:"), DRIVE_REMOVABLE);

    EXPECT_EQ(DeviceTypeOf(u"\\\\.\\D:"), FILE_DEVICE_CD_ROM);
    EXPECT_EQ(DeviceTypeOf(u"\\\\.\\E:"), FILE_DEVICE_DVD);
    EXPECT_EQ(DeviceTypeOf(u"\\\\.\\C:"), FILE_DEVICE_DISK);
    DWORD error = 0;
    EXPECT_EQ(DeviceTypeOf(u"\\\\.\\Q:", &error), 0u);
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);

    const struct {
        const char16_t* path;
        const char16_t* name;
    } names[] = {{u"D:", u"CD Drive (D:)"}, {u"e:\\", u"BACKUP_2024 (E:)"}, {u"F:", u"USB Drive (F:)"},
                 {u"C:\\", u"Local Disk (C:)"}};
    // A label such as BACKUP_2024 takes the place of the kind of drive in the name; F: has no
    // label and falls back to its type.
    for (const auto& n : names) {
        IShellItem* item = nullptr;
        ASSERT_EQ(SHCreateItemFromParsingName(n.path, nullptr, IID_IShellItem, reinterpret_cast<void**>(&item)), S_OK);
        LPWSTR name = nullptr;
        ASSERT_EQ(item->GetDisplayName(SIGDN_NORMALDISPLAY, &name), S_OK);
        EXPECT_EQ(std::u16string(name), n.name);
        CoTaskMemFree(name);
        // A count of 0 shows that the item had no other reference left.
        EXPECT_EQ(item->Release(), 0u);
    }
    void* item = nullptr;
    // A drive that is not in the table fails as a missing file, while a known drive asked for a
    // foreign interface fails on the interface.
    EXPECT_EQ(SHCreateItemFromParsingName(u"Q:", nullptr, IID_IShellItem, &item), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(SHCreateItemFromParsingName(u"D:", nullptr, kOtherInterface, &item), E_NOINTERFACE);

    // Another drive code than the media types is not served.
    HANDLE device = CreateFileW(u"\\\\.\\D:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    BYTE out[64];
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(device, 0x00070000, nullptr, 0, out, sizeof(out), &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    // Four bytes cannot hold the media answer, so the size is refused.
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_STORAGE_GET_MEDIA_TYPES_EX, nullptr, 0, out, 4, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    CloseHandle(device);

    test::RemoveDrive(u'D');
    EXPECT_EQ(GetDriveTypeW(u"D:"), DRIVE_NO_ROOT_DIR);
}

}  // namespace
