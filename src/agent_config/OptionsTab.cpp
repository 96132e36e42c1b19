#include "agent_config/OptionsTab.h"

#include "agent/core/settings/ServiceControlCode.h"
#include "agent_config/ArchivePage.h"
#include "agent_config/BackupTab.h"
#include "agent_config/ConfigApp.h"
#include "agent_config/LogGeneralTab.h"
#include "agent_config/LoggingSheet.h"

using namespace win;

BEGIN_MESSAGE_MAP(COptionsTab, CKSPropertyPage)
ON_BN_CLICKED(1102, OnLogSettings)
END_MESSAGE_MAP()

COptionsTab::COptionsTab() : CKSPropertyPage(IDD) {}
COptionsTab::~COptionsTab() = default;

void COptionsTab::OnLogSettings() {
    CConfigApp* app = GetConfigApp();
    CKSServiceConfig& config = *app->m_pConfig;
    CLoggingSheet sheet(config.GetLogBackupFrequency());
    CLogGeneralTab general;
    CBackupTab backup(config.m_logFolder, config.GetLogBackupTime(), config.GetLogBackupFrequency(),
                      config.GetLogDayOfWeek(), config.GetLogDayOfMonth(), config.GetTraceFileSize());
    CArchivePage archive(config.GetLogNumberOfFilesToKeep(), config.GetLogArchiveType());
    sheet.AddPage(&general);
    sheet.AddPage(&backup);
    sheet.AddPage(&archive);
    if (sheet.DoModal() != IDOK) return;
    if (archive.m_bChanged) {
        config.SetLogArchiveType(static_cast<DWORD>(archive.m_nArchiveType));
        config.SetLogNumberOfFilesToKeep(static_cast<DWORD>(archive.m_nNumberOfFiles));
        app->SendServiceControl(SERVICE_CONTROL_CHANGEARCHIVETYPE);
    }
    if (backup.m_bModified) {
        config.SetLogBackupTime(backup.GetBackupTimeOfDay());
        config.SetLogBackupFrequency(static_cast<DWORD>(backup.m_nFrequency));
        config.SetLogDayOfWeek(static_cast<DWORD>(backup.m_nDayOfWeek));
        config.SetLogDayOfMonth(static_cast<DWORD>(backup.m_nDayOfMonth));
        config.SetTraceFileSize(static_cast<DWORD>(backup.m_nSizeLimit));
        app->SendServiceControl(SERVICE_CONTROL_CHANGE_LOGFREQUENCY);
        app->SendServiceControl(SERVICE_CONTROL_CHANGEFILESIZE);
    }
}
