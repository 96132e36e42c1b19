/*
 * Keeps two unowned pointers, each atomic on its own, so the objects handed in must outlive later
 * lookups. Null settings bring the fall-back object into use.
 */
#include "connect/launch/KSViewerSettings.h"

#include <atomic>

namespace {

std::atomic<CKSConnectConfig*> g_settings{nullptr};
std::atomic<CKSLog*> g_log{nullptr};

}  // namespace

void KSSetViewerSettings(CKSConnectConfig* settings, CKSLog* log) {
    g_settings = settings;
    g_log = log;
}

CKSConnectConfig& KSGetViewerSettings() {
    if (CKSConnectConfig* settings = g_settings) return *settings;
    static CKSConnectConfig own;
    return own;
}

CKSLog* KSGetViewerLog() { return g_log; }
