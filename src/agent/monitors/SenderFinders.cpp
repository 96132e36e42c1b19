/*
 * Finds the installed version of remote display senders and builds the list of finders that do it.
 * Most finders go through a registry key first and, when that yields no version, try a fixed path
 * with FindInProgramFiles, while RDP takes the Windows version instead. Find can return a record
 * whose version is still zero, which means that nothing was found. CreateSenderFinders fills the
 * caller's list and hands the same list back.
 */
#include "agent/monitors/SenderFinders.h"

#include "agent/monitors/CCCraftSenderFinder.h"
#include "shared/foundation/KSSystem.h"

namespace {

bool Found(const KSSENDERINFO& r) {
    return r.version.m_major || r.version.m_minor || r.version.m_build || r.version.m_revision;
}

}  // namespace

KSSENDERINFO RGSSenderFinder::Find() {
    // This key belongs to a COM class, not to a Windows service as in the other lookups.
    KSSENDERINFO r = FindByService(u"SOFTWARE\\Classes\\CLSID\\{4EA82F8C-1A5E-4bd9-B8DD-B33A0962CD0F}\\LocalServer32", u"");
    return Found(r) ? r : FindInProgramFiles(u"HP\\Remote Graphics Sender\\rgsender.exe");
}

KSSENDERINFO TGXSenderFinder::Find() {
    KSSENDERINFO r = FindByService(u"SYSTEM\\CurrentControlSet\\Services\\TGXSessionService", u"ImagePath");
    return Found(r) ? r : FindInProgramFiles(u"Mechdyne\\TGX Sender\\TGXSender.exe");
}

KSSENDERINFO TigerVNCSenderFinder::Find() {
    KSSENDERINFO r = FindByService(u"SYSTEM\\CurrentControlSet\\Services\\TigerVNC", u"ImagePath");
    return Found(r) ? r : FindInProgramFiles(u"TigerVNC\\winvnc4.exe");
}

KSSENDERINFO TightVNCSenderFinder::Find() {
    KSSENDERINFO r = FindByService(u"SYSTEM\\CurrentControlSet\\Services\\tvnserver", u"ImagePath");
    return Found(r) ? r : FindInProgramFiles(u"TightVNC\\tvnserver.exe");
}

KSSENDERINFO RealVNCSenderFinder::Find() { return FindInProgramFiles(u"RealVNC\\VNC Server\\vncserver.exe"); }

KSSENDERINFO RDPSenderFinder::Find() {
    KSSENDERINFO r = Record();
    KSGetWindowsVersion(r.version);
    return r;
}

KSSENDERINFO DCVSenderFinder::Find() {
    KSSENDERINFO r = FindByService(u"SYSTEM\\CurrentControlSet\\Services\\dcvserver", u"ImagePath");
    return Found(r) ? r : FindInProgramFiles(u"NICE\\DCV\\Server\\bin\\dcvserver.exe");
}

KSSENDERINFO NXSenderFinder::Find() {
    KSSENDERINFO r = FindByService(u"SYSTEM\\CurrentControlSet\\Services\\nxservice", u"ImagePath");
    // Each further try runs only while the version is still zero; when all three fail, the last
    // zero record is returned.
    if (!Found(r)) r = FindInProgramFiles(u"NoMachine\\bin\\nxservice32.exe");
    if (!Found(r)) r = FindInProgramFiles(u"NoMachine\\bin\\nxservice64.exe");
    return r;
}

KSSENDERINFO PCoIPSenderFinder::Find() { return FindInProgramFiles(u"Teradici\\PCoIP Agent\\bin\\pcoip_agent.exe"); }

SenderFinderList& CreateSenderFinders(SenderFinderList& finders) {
    // Emptying the list first keeps a repeated call from adding the finders twice.
    finders.clear();
    finders.push_back(std::make_shared<RGSSenderFinder>());
    finders.push_back(std::make_shared<TGXSenderFinder>());
    finders.push_back(std::make_shared<TigerVNCSenderFinder>());
    finders.push_back(std::make_shared<TightVNCSenderFinder>());
    finders.push_back(std::make_shared<RealVNCSenderFinder>());
    finders.push_back(std::make_shared<RDPSenderFinder>());
    finders.push_back(std::make_shared<DCVSenderFinder>());
    finders.push_back(std::make_shared<NXSenderFinder>());
    finders.push_back(std::make_shared<PCoIPSenderFinder>());
    // Runs last, with the fixed finders already in the list.
    CCCraftSenderFinder::Locate(finders);
    return finders;
}
