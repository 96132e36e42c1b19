// The Backup page of the "Log Settings" sheet: when the log file is rolled over (daily, weekly,
// monthly at a time of day, at a size limit, or never) and the next scheduled backup's date.
#pragma once
#include "platform/mfc/controls/DateTimeCtrl.h"
#include "platform/mfc/collections/MfcString.h"
#include "platform/mfc/controls/SpinButtonCtrl.h"
#include "shared/gui/KSPropertyPage.h"

#include <cstdint>

class CBackupTab : public CKSPropertyPage {
public:
    static constexpr win::UINT IDD = 301;
    // The message that tells the sheet the frequency (lParam).
    static constexpr win::UINT WM_FREQUENCY = win::WM_USER + 502;

    // backupTime: hours x 100 + minutes.
    CBackupTab(const win::WCHAR* logFolder, win::DWORD backupTime, win::DWORD frequency, win::DWORD dayOfWeek,
               win::DWORD dayOfMonth, win::DWORD sizeLimit);
    ~CBackupTab() override;

    win::BOOL OnInitDialog() override;
    win::BOOL OnApply() override;

    // What a radio button does.
    void SetFrequency(int frequency);
    void CheckFrequencyButton(int frequency);
    // The backup time as the setting keeps it; 1200 when it cannot be converted.
    win::DWORD GetBackupTimeOfDay() const;

    mfc::CString m_strLogFolder;
    std::int64_t m_backupTime = 0;   // seconds since 1970: the date and time of the next backup
    int m_nFrequency = 4;
    int m_nDayOfWeek = 1;    // 1 Sunday .. 7 Saturday
    int m_nDayOfMonth = 1;   // 1..31, 32 the month's last day
    int m_nSizeLimit = 10;   // megabytes
    mfc::CSpinButtonCtrl m_spinSize;
    mfc::CDateTimeCtrl m_timePicker;

protected:
    void DoDataExchange(mfc::CDataExchange* pDX) override;
    win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
    win::BOOL OnNotify(win::WPARAM wParam, win::LPARAM lParam, win::LRESULT* pResult) override;

private:
    void EnableForFrequency(int frequency);
    void ComputeNextBackupDate();
    // Free megabytes on the log folder's drive; false when the drive cannot be asked.
    bool FreeMegabytes(std::uint64_t* megabytes) const;
    mfc::CString Drive() const;

    bool m_ready = false;   // the fields' first showing is no change
};
