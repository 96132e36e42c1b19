/*
 * Edits when logs are backed up: at a time of day, on a weekday or day of the month, or at a file
 * size. m_nFrequency steers the page: 0 to 2 are schedules, of which 1 uses the weekday and 2 the
 * day of the month, 3 is unlimited size and 4 uses the size limit. OnInitDialog fills the
 * controls, later changes to the schedule recompute the next date shown, and OnApply checks the
 * input and reads it back into the members. List indexes count from 0, the day members from 1.
 */
#include "agent_config/BackupTab.h"

#include "agent_config/ConfigApp.h"
#include "platform/file/File.h"
#include "platform/mfc/dialogs/AfxMessageBox.h"
#include "platform/mfc/dialogs/DataExchange.h"
#include "platform/rt/Clock.h"
#include "platform/sysinfo/Locale.h"
#include "platform/ui/controls/Controls.h"
#include "platform/ui/dialogs/MessageBox.h"
#include "shared/foundation/KSTime.h"

#include <algorithm>
#include <ctime>
#include <string>

using namespace win;

namespace {

constexpr int kSizeEdit = 1508;
constexpr int kSizeSpin = 2000;
constexpr int kPicker = 2200;
constexpr int kWeekday = 5016;
constexpr int kMonthDay = 5017;
constexpr int kNextDate = 5018;
// The entry after the 31 numbered days; in m_nDayOfMonth the same choice is 32.
constexpr int kLastDayIndex = 31;   // "<Last Day>"

// Radio buttons by frequency; 3 is the unlimited file size.
constexpr int kFrequencyButtons[] = {1900, 1907, 1904, 5000, 1901};

const WCHAR* const kWeekdays[] = {u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday",
                                  u"Saturday"};

// The tens digit is tested first so that 11, 12 and 13 get "th", while 21, 22 and 23 get "st",
// "nd" and "rd".
std::u16string MonthDayText(int day) {
    const int tens = day % 100 / 10, ones = day % 10;
    const char* suffix = tens == 1 ? "th" : ones == 1 ? "st" : ones == 2 ? "nd" : ones == 3 ? "rd" : "th";
    std::u16string text;
    for (char c : std::to_string(day) + suffix + " Day") text.push_back(static_cast<char16_t>(c));
    return text;
}

std::int64_t ToTime(const SYSTEMTIME& st) {
    std::tm parts{};
    parts.tm_year = st.wYear - 1900;
    parts.tm_mon = st.wMonth - 1;
    parts.tm_mday = st.wDay;
    parts.tm_hour = st.wHour;
    parts.tm_min = st.wMinute;
    parts.tm_sec = st.wSecond;
    // Lets mktime work out whether daylight saving time applies on that date; a fixed 0 or 1 could
    // shift the result by an hour.
    parts.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&parts));
}

// The way back from ToTime, also in local time. On failure it returns false and leaves the target
// as it was.
bool ToSystemTime(std::int64_t time, SYSTEMTIME* st) {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm parts{};
    if (localtime_r(&t, &parts) == nullptr) return false;
    *st = {};
    st->wYear = static_cast<WORD>(parts.tm_year + 1900);
    st->wMonth = static_cast<WORD>(parts.tm_mon + 1);
    st->wDay = static_cast<WORD>(parts.tm_mday);
    st->wDayOfWeek = static_cast<WORD>(parts.tm_wday);
    st->wHour = static_cast<WORD>(parts.tm_hour);
    st->wMinute = static_cast<WORD>(parts.tm_min);
    st->wSecond = static_cast<WORD>(parts.tm_sec);
    return true;
}

std::int64_t Now() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return ToTime(now);
}

}  // namespace

CBackupTab::CBackupTab(const WCHAR* logFolder, DWORD backupTime, DWORD frequency, DWORD dayOfWeek, DWORD dayOfMonth,
                       DWORD sizeLimit)
    : CKSPropertyPage(IDD),
      m_strLogFolder(logFolder != nullptr ? logFolder : u""),
      m_nFrequency(static_cast<int>(frequency)),
      m_nDayOfWeek(std::clamp(static_cast<int>(dayOfWeek), 1, 7)),
      m_nDayOfMonth(std::clamp(static_cast<int>(dayOfMonth), 1, 32)),
      m_nSizeLimit(static_cast<int>(sizeLimit)) {
    // The stored time is hours and minutes written as one decimal number: 1430 gives 14 * 3600 +
    // 30 * 60 = 52200 seconds after the start of today. Anything above 2359 is first cut to 2359.
    const DWORD stored = std::min<DWORD>(backupTime, 2359);
    m_backupTime = KSGetDayStart(Now()) + static_cast<std::int64_t>(stored / 100) * 3600 + (stored % 100) * 60;
}

CBackupTab::~CBackupTab() = default;

void CBackupTab::DoDataExchange(mfc::CDataExchange* pDX) {
    CKSPropertyPage::DoDataExchange(pDX);
    mfc::DDX_Text(pDX, kSizeEdit, m_nSizeLimit);
    mfc::DDX_Control(pDX, kSizeSpin, m_spinSize);
}

// Gives "D:" for "D:\Logs". A folder without a drive letter, such as a network path, is returned
// whole.
mfc::CString CBackupTab::Drive() const {
    const WCHAR* folder = m_strLogFolder;
    if (folder[0] != 0 && folder[1] == u':') return mfc::CString(std::u16string(folder, 2).c_str());
    return m_strLogFolder;
}

bool CBackupTab::FreeMegabytes(std::uint64_t* megabytes) const {
    mfc::CString root = Drive();
    // A bare "D:" would mean the current directory of that drive, so the root is spelled out as
    // "D:\".
    if (root.GetLength() == 2) root += u"\\";
    ULARGE_INTEGER free{};
    // Asks for the free bytes of the whole disk, not the share open to the calling user. On
    // failure the caller's number stays untouched, which OnInitDialog relies on for its default.
    if (!GetDiskFreeSpaceExW(root, nullptr, nullptr, &free)) return false;
    *megabytes = free.QuadPart / (1024 * 1024);
    return true;
}

BOOL CBackupTab::OnInitDialog() {
    m_ready = false;
    CKSPropertyPage::OnInitDialog();
    // The page may be initialised with the picker already attached, and a control must not be
    // subclassed twice.
    if (m_timePicker.m_hWnd == nullptr) m_timePicker.SubclassDlgItem(kPicker, this);
    m_timePicker.SetFormat(u"hh':'mm tt");
    SYSTEMTIME st{};
    if (ToSystemTime(m_backupTime, &st)) m_timePicker.SetTime(&st);

    // The upper bound for the size limit in megabytes: the free space, at most 32767, or 2048 when
    // it cannot be read. With 5120 free, a stored limit of 8000 is shown as 5120.
    std::uint64_t free = 2048;
    if (FreeMegabytes(&free)) free = std::min<std::uint64_t>(free, 32767);
    if (m_nSizeLimit <= 0) m_nSizeLimit = 1;
    if (static_cast<std::uint64_t>(m_nSizeLimit) > free) m_nSizeLimit = static_cast<int>(free);
    UpdateData(FALSE);
    m_spinSize.SetRange32(1, static_cast<int>(free));

    // Both lists have to keep the order of insertion, because a selection is turned into a day by
    // its position alone: Sunday is index 0 and the 1st is index 0.
    for (const WCHAR* day : kWeekdays) SendDlgItemMessage(kWeekday, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(day));
    for (int day = 1; day <= 31; ++day) {
        const std::u16string text = MonthDayText(day);
        SendDlgItemMessage(kMonthDay, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    SendDlgItemMessage(kMonthDay, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"<Last Day>"));
    SendDlgItemMessage(kWeekday, CB_SETCURSEL, static_cast<WPARAM>(m_nDayOfWeek - 1));
    SendDlgItemMessage(kMonthDay, CB_SETCURSEL, static_cast<WPARAM>(m_nDayOfMonth - 1));

    CheckFrequencyButton(m_nFrequency);
    EnableForFrequency(m_nFrequency);
    GetParent()->SendMessage(WM_FREQUENCY, 0, m_nFrequency);
    // Comes after the picker and both lists are set, since it reads its input from those controls
    // and not from the members.
    ComputeNextBackupDate();
    UpdateData(FALSE);
    m_ready = true;
    return TRUE;
}

void CBackupTab::CheckFrequencyButton(int frequency) {
    // A frequency outside 0 to 4 is shown as unlimited size; m_nFrequency itself is not corrected.
    const int wanted = frequency >= 0 && frequency <= 4 ? kFrequencyButtons[frequency] : kFrequencyButtons[3];
    for (int id : kFrequencyButtons) CheckDlgButton(id, id == wanted ? BST_CHECKED : BST_UNCHECKED);
}

void CBackupTab::EnableForFrequency(int frequency) {
    if (frequency < 0 || frequency > 4) return;
    const bool scheduled = frequency <= 2;
    auto enable = [&](int id, bool on) {
        if (mfc::CWnd* control = GetDlgItem(id)) control->EnableWindow(on);
    };
    // The time picker and the next date count only for a schedule, so they are greyed for
    // frequencies 3 and 4.
    for (int id : {1612, 2138, kPicker, 2103, kNextDate}) enable(id, scheduled);
    enable(kWeekday, frequency == 1);
    enable(kMonthDay, frequency == 2);
    enable(kSizeEdit, frequency == 4);
    enable(2143, frequency == 4);
}

void CBackupTab::SetFrequency(int frequency) {
    // A click on the active button ends here and does not mark the page as modified.
    if (frequency == m_nFrequency) return;
    // Stored before ComputeNextBackupDate runs, which picks its rule by this member.
    m_nFrequency = frequency;
    EnableForFrequency(frequency);
    GetParent()->SendMessage(WM_FREQUENCY, 0, frequency);
    ComputeNextBackupDate();
    SetModified(TRUE);
}

// Works out the next backup from what the controls show and keeps it in m_backupTime. For
// frequencies 3 and 4 it returns early, leaving the member and the date on the page as they were.
void CBackupTab::ComputeNextBackupDate() {
    int day = 0;
    switch (m_nFrequency) {
    case 0: day = 0; break;
    case 1: day = static_cast<int>(SendDlgItemMessage(kWeekday, CB_GETCURSEL)); break;
    case 2: {
        const int index = static_cast<int>(SendDlgItemMessage(kMonthDay, CB_GETCURSEL));
        // The scheduler gets the day of the month itself, with 0 for the last day: index 14
        // becomes 15 and index 31 becomes 0. Weekdays are passed as their index, 0 for Sunday.
        day = index == kLastDayIndex ? 0 : index + 1;
        break;
    }
    default: return;
    }
    SYSTEMTIME st{};
    // When the picker gives no valid time, the current time serves both as the starting point and
    // as the time of day.
    const std::int64_t time = m_timePicker.GetTime(&st) == GDT_VALID ? ToTime(st) : Now();
    m_backupTime = KSGetNextScheduledTime(&time, m_nFrequency, day) + KSGetTimeOfDay(time);
    WCHAR text[128] = {};
    if (ToSystemTime(m_backupTime, &st) && GetDateFormatW(LOCALE_USER_DEFAULT, DATE_LONGDATE, &st, nullptr, text, 128) > 0)
        SetDlgItemText(kNextDate, text);
}

BOOL CBackupTab::OnCommand(WPARAM wParam, LPARAM lParam) {
    const int id = LOWORD(wParam);
    const WORD code = HIWORD(wParam);
    if (code == BN_CLICKED)
        for (int frequency = 0; frequency <= 4; ++frequency)
            if (kFrequencyButtons[frequency] == id) {
                SetFrequency(frequency);
                return TRUE;
            }
    if ((id == kWeekday || id == kMonthDay) && code == CBN_SELCHANGE) {
        SetModified(TRUE);
        ComputeNextBackupDate();
        return TRUE;
    }
    // The first filling of the edit in OnInitDialog raises EN_CHANGE too and is ignored through
    // m_ready.
    if (id == kSizeEdit && code == EN_CHANGE && m_ready) {
        SetModified(TRUE);
        return TRUE;
    }
    return CKSPropertyPage::OnCommand(wParam, lParam);
}

BOOL CBackupTab::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (header != nullptr && header->idFrom == kPicker && header->code == DTN_DATETIMECHANGE) {
        SetModified(TRUE);
        ComputeNextBackupDate();
        *pResult = 0;
        return TRUE;
    }
    return CKSPropertyPage::OnNotify(wParam, lParam, pResult);
}

// Only checks: the values are written by the Options page once the sheet has closed.
BOOL CBackupTab::OnApply() {
    if (!UpdateData(TRUE)) return FALSE;
    // An untouched page passes without the checks and questions below.
    if (!m_bModified) return TRUE;
    if (m_nFrequency == 4) {
        std::uint64_t free = 0;
        mfc::CString text;
        // The max keeps a negative limit from turning into a huge unsigned number; such a limit is
        // left to the check below. With 500 MB free and a limit of 800, the user is told, the
        // field is set to 500 and FALSE refuses the apply. If the free space cannot be read, this
        // check is skipped.
        if (FreeMegabytes(&free) && free < static_cast<std::uint64_t>(std::max(m_nSizeLimit, 0))) {
            text.Format(static_cast<const WCHAR*>(LoadAppletString(10004)), static_cast<LPCWSTR>(Drive()),
                        static_cast<int>(free));
            mfc::AfxMessageBox(text, MB_ICONINFORMATION);
            m_nSizeLimit = static_cast<int>(free);
            UpdateData(FALSE);
            return FALSE;
        }
        if (m_nSizeLimit <= 0) {
            mfc::AfxMessageBox(LoadAppletString(57375), MB_ICONINFORMATION);
            m_nSizeLimit = 1;
            UpdateData(FALSE);
            return FALSE;
        }
    }
    m_nDayOfWeek = static_cast<int>(SendDlgItemMessage(kWeekday, CB_GETCURSEL)) + 1;
    const int monthDay = static_cast<int>(SendDlgItemMessage(kMonthDay, CB_GETCURSEL));
    m_nDayOfMonth = monthDay + 1;
    // Indexes 28 to 30 are the 29th, 30th and 31st, which some months lack. The user is asked,
    // with a separate text for each day, and Yes stores 32, the last day, instead of the chosen
    // number.
    if (monthDay >= 28 && monthDay <= 30) {
        if (mfc::AfxMessageBox(LoadAppletString(57355 + static_cast<UINT>(monthDay - 28)), MB_YESNO) == IDYES)
            m_nDayOfMonth = 32;
    }
    SYSTEMTIME st{};
    // Replaces the computed next date with the picker's own date and time. GetBackupTimeOfDay
    // reads only the hour and minute, so the date makes no difference to it.
    if (m_timePicker.GetTime(&st) == GDT_VALID) m_backupTime = ToTime(st);
    return TRUE;
}

// Returns the form the constructor takes: 14:30 becomes 1430. If the time cannot be converted, the
// answer is 1200, noon.
DWORD CBackupTab::GetBackupTimeOfDay() const {
    SYSTEMTIME st{};
    if (!ToSystemTime(m_backupTime, &st)) return 1200;
    return static_cast<DWORD>(st.wHour) * 100 + st.wMinute;
}
