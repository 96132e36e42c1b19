/*
 * Checks opening printers and keeping connections against two print server printers set up in a
 * temporary root. Names are passed in a different case from the stored one, so a result shows
 * whether the canonical spelling was used. The account test switches identities by scope and comes
 * back to the first account, which shows that its state outlives the switch. Results are read
 * through the public calls, and at the end also directly by uid.
 */
#include "platform/sysinfo/Printers.h"

#include "platform/security/Identity.h"
#include "platform/sync/Handle.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <vector>

using namespace win;

namespace {

// Fills in the name alone; the server is derived from it when the list is read.
detail::PrinterRecord Named(const char16_t* name) {
    detail::PrinterRecord r;
    r.name = name;
    return r;
}

class PrinterConnections : public kes::test::TempRoot {
protected:
    void SetUp() override {
        TempRoot::SetUp();
        // One server is in capitals and one in small letters, so that neither spelling can pass by
        // a general change of case.
        ASSERT_TRUE(test::SetPrintServerPrinters({Named(u"\\\\SRV\\Laser"), Named(u"\\\\srv\\colour")}));
    }
    // The connection names EnumPrintersW lists at level 4.
    static std::vector<std::u16string> Connections() {
        DWORD needed = 0, returned = 0;
        // Asks for the size only; its failure is expected.
        EnumPrintersW(PRINTER_ENUM_CONNECTIONS, nullptr, 4, nullptr, 0, &needed, &returned);
        // Without connections the size is 0, and an empty vector may give a null pointer, which
        // EnumPrintersW rejects. The spare bytes keep the pointer valid.
        std::vector<BYTE> buffer(needed + 8);
        std::vector<std::u16string> names;
        if (!EnumPrintersW(PRINTER_ENUM_CONNECTIONS, nullptr, 4, buffer.data(), needed, &needed, &returned)) return names;
        const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
        // Copied into strings, since the names lie in the buffer that dies with this function.
        for (DWORD i = 0; i < returned; ++i) names.push_back(info[i].pPrinterName);
        return names;
    }
    static std::u16string Default() {
        WCHAR name[256] = {};
        // Counted in characters, not bytes.
        DWORD size = 256;
        return GetDefaultPrinterW(name, &size) ? name : u"";
    }
    // The calls take a non-const pointer but only read the text, so casting a literal is enough.
    static WCHAR* W(const char16_t* text) { return const_cast<WCHAR*>(text); }
};

TEST_F(PrinterConnections, AnOpenedPrinterGivesItsCanonicalNameWithTheSizeProtocol) {
    HANDLE printer = nullptr;
    ASSERT_TRUE(OpenPrinterW(W(u"\\\\srv\\LASER"), &printer, nullptr));
    DWORD needed = 0;
    EXPECT_FALSE(GetPrinterW(printer, 4, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_GT(needed, sizeof(PRINTER_INFO_4W));
    std::vector<BYTE> buffer(needed);
    // The buffer is large enough, so only the level can be at fault. It is refused before the size
    // is written, and needed stays right for the next call.
    EXPECT_FALSE(GetPrinterW(printer, 2, buffer.data(), needed, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
    ASSERT_TRUE(GetPrinterW(printer, 4, buffer.data(), needed, &needed));
    const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
    EXPECT_EQ(std::u16string(info->pPrinterName), u"\\\\SRV\\Laser");
    // No server was set up; this one comes from the name.
    EXPECT_EQ(std::u16string(info->pServerName), u"\\\\SRV");
    EXPECT_TRUE(ClosePrinter(printer));

    EXPECT_FALSE(OpenPrinterW(W(u"\\\\srv\\gone"), &printer, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME));
    // The variable held the closed handle until the failed open cleared it.
    EXPECT_EQ(printer, nullptr);
}

TEST_F(PrinterConnections, ConnectionsAndTheDefaultBelongToTheAccount) {
    {
        // The identity lasts to the end of the block.
        test::ScopedIdentity grace(test::MakeIdentity(u"grace", 1007, false));
        EXPECT_TRUE(AddPrinterConnectionW(W(u"\\\\srv\\laser")));
        EXPECT_TRUE(AddPrinterConnectionW(W(u"\\\\SRV\\LASER")));  // once
        EXPECT_TRUE(AddPrinterConnectionW(W(u"\\\\srv\\colour")));
        EXPECT_FALSE(AddPrinterConnectionW(W(u"\\\\srv\\gone")));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME));
        // Listed in the order made, each in its server's spelling.
        EXPECT_EQ(Connections(), (std::vector<std::u16string>{u"\\\\SRV\\Laser", u"\\\\srv\\colour"}));
        EXPECT_EQ(Default(), u"");
        EXPECT_TRUE(SetDefaultPrinterW(u"\\\\srv\\LASER"));
        EXPECT_EQ(Default(), u"\\\\SRV\\Laser");
        EXPECT_FALSE(SetDefaultPrinterW(u"\\\\srv\\gone"));
    }
    {
        // Another account sees none of it.
        test::ScopedIdentity henry(test::MakeIdentity(u"henry", 1008, false));
        EXPECT_EQ(Connections(), std::vector<std::u16string>{});
        EXPECT_EQ(Default(), u"");
    }
    // The same uid again finds the connections stored by the first block.
    test::ScopedIdentity grace(test::MakeIdentity(u"grace", 1007, false));
    EXPECT_TRUE(DeletePrinterConnectionW(W(u"\\\\srv\\laser")));
    // Already removed, so the second attempt finds nothing.
    EXPECT_FALSE(DeletePrinterConnectionW(W(u"\\\\srv\\laser")));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME));
    EXPECT_EQ(Connections(), std::vector<std::u16string>{u"\\\\srv\\colour"});
    EXPECT_EQ(Default(), u"");  // it went with its connection
    EXPECT_EQ(test::PrinterConnections(1007), std::vector<std::u16string>{u"\\\\srv\\colour"});
}

}  // namespace
