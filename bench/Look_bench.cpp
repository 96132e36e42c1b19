// What the look costs: the client's option sheet painted page by page (each page brought to the
// front and painted from scratch) and a report-view list of 1,000 rows painted from scratch.
#include "connect/dialogs/options/IKSOptionsHost.h"
#include "connect/dialogs/options/KSBrokerTab.h"
#include "connect/dialogs/options/KSGeneralTab.h"
#include "connect/dialogs/options/KSHotkeysTab.h"
#include "connect/dialogs/options/KSLogTab.h"
#include "connect/dialogs/options/KSViewersTab.h"
#include "platform/gdi/Gdi.h"
#include "platform/mfc/app/Wnd.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/dialogs/Dialog.h"
#include "platform/ui/controls/ListViewDefs.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/dialogs/PropSheet.h"
#include "platform/ui/window/Window.h"
#include "shared/broker/calls/KSBrokerCommunicator.h"
#include "shared/broker/records/KSGeneralPolicy.h"
#include "shared/foundation/KSConnectConfig.h"
#include "shared/gui/KSMruComboBox.h"
#include "shared/gui/KSPropertySheet.h"
#include "support/TempRoot.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace win;

// Empties the message queue, so that work left over from building windows is not charged to the
// timed loop, and messages from destroying them are handled before the function goes on.
void Drain() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

// RedrawWindow only marks the window and its children as invalid, with background and frame.
// UpdateWindow then has the painting done before it returns, so the cost falls inside the
// iteration that asked for it.
void Paint(HWND window) {
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
    UpdateWindow(window);
}

// Gives the option pages fixed answers in place of a running client. It borrows the communicator
// and the configuration, which must therefore outlive it; the setters do nothing.
class BenchHost : public IKSOptionsHost {
public:
    BenchHost(CKSBrokerCommunicator& communicator, CKSConnectConfig& config)
        : m_communicator(communicator), m_config(config) {}
    bool IsShellMode() override { return false; }
    void SetHotkeys(const WCHAR*) override {}
    void SetLogTiming(int) override {}
    void LogSystemInfo() override {}
    bool IsAdministrator() override { return true; }
    CKSBrokerCommunicator& GetBrokerCommunicator() override { return m_communicator; }
    CKSConnectConfig& GetConfig() override { return m_config; }
    // There is no program log here; the log page is also constructed with a null pointer in the
    // matching place.
    CKSLog* GetLog() override { return nullptr; }
    HICON GetProgramIcon() override { return nullptr; }
    // The list is emptied, so nothing the caller had in it can pass for an installed option.
    void GetInstalledOptions(std::vector<UINT>& options) override { options.clear(); }

private:
    CKSBrokerCommunicator& m_communicator;
    CKSConnectConfig& m_config;
};

void BM_PaintOptionsPages(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    {
        // The inner block makes the sheet, pages and configuration go away before the temporary
        // root they were created under.
        CKSConnectConfig config;
        CKSBrokerCommunicator communicator(u"", false, false);
        BenchHost host(communicator, config);
        CKSMruComboBox addresses;
        // LoadMRU takes no arguments, so the key and the value name format are set before it. The
        // address added afterwards gives the broker page an entry to show.
        addresses.SetMRURegKey(u"AddrMRU");
        addresses.SetMRUValueFormat(u"Addr_%d");
        addresses.LoadMRU();
        addresses.AddToMRU(u"broker.corp.example");
        CKSGeneralPolicy policy;
        // The vector owns the pages and the sheet gets only raw pointers. Being declared first,
        // the vector is destroyed after the sheet.
        std::vector<std::unique_ptr<CKSPropertyPage>> pages;
        pages.push_back(std::make_unique<CKSGeneralTab>(&policy, &host));
        pages.push_back(std::make_unique<CKSBrokerTab>(&addresses, &host));
        pages.push_back(std::make_unique<CKSHotkeysTab>(&host));
        pages.push_back(std::make_unique<CKSViewersTab>(&host));
        pages.push_back(std::make_unique<CKSLogTab>(config, nullptr, &host));
        CKSPropertySheet sheet(u"Kestrova Connect Options");
        for (auto& page : pages) sheet.AddPage(page.get());
        if (!sheet.Create()) {
            state.SkipWithError("the sheet was not made");
            return;
        }
        ShowWindow(sheet.m_hWnd, SW_SHOW);
        // Every page made once, so that the loop paints and does not build.
        for (int i = 0; i < static_cast<int>(pages.size()); ++i) SendMessageW(sheet.m_hWnd, PSM_SETCURSEL, i, 0);
        Drain();
        for (auto _ : state) {
            // One iteration is a round through all the pages. The page is chosen by index, and the
            // paint covers the whole sheet, not just the page.
            for (int i = 0; i < static_cast<int>(pages.size()); ++i) {
                SendMessageW(sheet.m_hWnd, PSM_SETCURSEL, i, 0);
                Paint(sheet.m_hWnd);
            }
        }
        // The windows are destroyed while the page objects still exist. The temporary window
        // wrappers are dropped last, once the queue is empty.
        sheet.DestroyWindow();
        Drain();
        mfc::CWnd::DeleteTempMap();
    }
    // The 5 is the number of pages added above, as the vector is out of scope here; it must change
    // with them. 200 iterations count as 1000 pages.
    state.SetItemsProcessed(state.iterations() * 5);
}
BENCHMARK(BM_PaintOptionsPages)->Unit(benchmark::kMicrosecond);

void BM_PaintListViewOfThousandRows(benchmark::State& state) {
    kes::test::ScopedTempRoot root;
    // Registers the list view class, which must happen before a window of that class is created.
    INITCOMMONCONTROLSEX init{sizeof init, ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&init);
    HWND frame = CreateWindowExW(0, WC_DIALOG, u"Resources", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 520, 400,
                                 nullptr, nullptr, nullptr, nullptr);
    HWND list = CreateWindowExW(WS_EX_CLIENTEDGE, WC_LISTVIEWW, u"", WS_CHILD | WS_VISIBLE | LVS_REPORT, 5, 5, 490,
                                340, frame, nullptr, nullptr, nullptr);
    SendMessageW(list, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    const char16_t* headings[] = {u"Name", u"Type", u"Location"};
    for (int c = 0; c < 3; ++c) {
        // The column structure wants a writable pointer, so the heading is copied into a local
        // string. It need only last for the SendMessageW call, as the control keeps its own copy.
        std::u16string t = headings[c];
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH;
        column.pszText = t.data();
        column.cx = 150;
        SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(c), reinterpret_cast<LPARAM>(&column));
    }
    for (int row = 0; row < 1000; ++row) {
        // The letter repeats every 26 rows and the digit every 10, so row 27 is "Desktop B7" and a
        // name recurs after 130 rows.
        std::u16string texts[] = {u"Desktop " + std::u16string(1, static_cast<char16_t>(u'A' + row % 26)) +
                                      std::u16string(1, static_cast<char16_t>(u'0' + row % 10)),
                                  u"Windows desktop", u"Building 2, floor 3"};
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        // Rows are inserted in ascending order, so each index equals the current row count and the
        // item lands at the end.
        item.iItem = row;
        item.pszText = texts[0].data();
        SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        // Inserting an item sets only its first column. The others are set by LVM_SETITEMTEXTW,
        // which takes the row from wParam and the column from iSubItem and needs no mask.
        for (int c = 1; c < 3; ++c) {
            LVITEMW sub{};
            sub.iSubItem = c;
            sub.pszText = texts[c].data();
            SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&sub));
        }
    }
    Drain();
    // The frame is painted, and the list with it, because Paint invalidates all children.
    for (auto _ : state) Paint(frame);
    // Destroying the frame destroys the list too, as its child.
    DestroyWindow(frame);
    Drain();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PaintListViewOfThousandRows)->Unit(benchmark::kMicrosecond);

}  // namespace
