/*
 * Maps viewer type numbers to viewer objects and lists the viewers that work on this machine.
 * KSCreateViewer only constructs; KSGetViewerForType adds the silent flag and, for VNC types, a
 * search through the other VNC viewers. KSFindViewers runs each probed type through that path,
 * initializes the result and records name, type, version and path, which KSLogViewers then writes
 * to the log. A new viewer class needs both a case in the factory and a place in the probed
 * numbers to be used and listed.
 */
#include "connect/launch/KSViewers.h"

#include "connect/launch/KSCCCraftViewer.h"
#include "connect/launch/KSHPRgsViewer.h"
#include "connect/launch/KSNXHandler.h"
#include "connect/launch/KSNiceDcvViewer.h"
#include "connect/launch/KSPCoIPViewer.h"
#include "connect/launch/KSRdpViewer.h"
#include "connect/launch/KSRealVncEnterpriseViewer.h"
#include "connect/launch/KSTigerVncViewer.h"
#include "connect/launch/KSTightVncViewer.h"
#include "connect/launch/KSUltraVncViewer.h"
#include "connect/launch/KSTgxViewer.h"
#include "connect/launch/KSViewerSettings.h"
#include "shared/logging/KSLog.h"
#include "shared/logging/Log.h"

namespace {

KSViewerType TypeOf(std::int32_t number, const CKSString& name = CKSString()) {
    KSViewerType type;
    type.m_type = number;
    type.m_name = name;
    return type;
}

// The other clients that viewer type 20 stands for, in probing order.
const char16_t* const kOtherClients[] = {u"SCYLD", u"WXREMOTE", u"RAP_VDI", u"TAZMERO"};

}  // namespace

std::shared_ptr<IKSRemoteViewer> KSCreateViewer(const KSViewerType& type) {
    switch (type.m_type) {
        // Every protocol with a viewer class; the generic VNC kind serves only as the fall-back.
        case 1:
            return std::make_shared<CKSRdpViewer>();
        case 3:
            return std::make_shared<CKSRealVncViewer>();
        case 4:
            return std::make_shared<CKSRealVncEnterpriseViewer>();
        case 5:
            return std::make_shared<CKSTightVncViewer>();
        case 6:
            return std::make_shared<CKSUltraVncViewer>();
        case 7:
            return std::make_shared<CKSTigerVncViewer>();
        case 17:
            return std::make_shared<CKSTgxViewer>();
        case 18:
            return std::make_shared<CKSNiceDcvViewer>();
        case 16:
            return std::make_shared<CKSPCoIPViewer>();
        case 20:
            // Type 20 covers several clients, so the viewer gets the whole type, whose m_name
            // tells them apart.
            return std::make_shared<CKSCCCraftViewer>(type);
        case 11:
            return std::make_shared<CKSNXHandler>();
        case 10:
            return std::make_shared<CKSHPRgsViewer>();
        default:
            return nullptr;
    }
}

std::shared_ptr<IKSRemoteViewer> KSGetViewerForType(const KSViewerType& type, bool silent) {
    std::shared_ptr<IKSRemoteViewer> viewer = KSCreateViewer(type);
    // Outside VNC the viewer is returned without being initialized, or null when the type has no
    // class, and the caller must call Initialize. A VNC viewer is returned only after its
    // Initialize has succeeded.
    if (type.GetName().Find(u"VNC") < 0) {
        if (viewer) viewer->SetSilent(silent);
        return viewer;
    }
    if (viewer) {
        viewer->SetSilent(silent);
        if (viewer->Initialize()) return viewer;
    }
    // Any installed VNC viewer serves a VNC resource, in this order.
    for (std::int32_t candidate : {3, 7, 6, 5, 4, 2}) {
        const KSViewerType kind = TypeOf(candidate);
        kes::Log::Inf(u"Looking for '{}'", kind.GetName());
        std::shared_ptr<IKSRemoteViewer> other = KSCreateViewer(kind);
        // The generic kind has no factory entry: it serves only through this fall-back.
        if (candidate == 2) other = std::make_shared<CKSVncViewer>();
        if (!other) continue;
        // Set before Initialize, so that the flag is already in force during the probe.
        other->SetSilent(silent);
        if (other->Initialize()) return other;
    }
    return nullptr;
}

void KSFindViewers(CKSList<KSVIEWERINFO>& viewers) {
    viewers.RemoveAll();
    kes::Log::Inf(u"Finding viewers...");
    CKSLog* log = KSGetViewerLog();
    // Taken once, before the first probe, so that a level changed by one probe is not mistaken for
    // the original.
    const win::DWORD traceLevel = log ? log->GetTraceLevel() : 0;
    for (std::int32_t number = 0; number <= 20; ++number) {
        // Numbers left out here are skipped before a type is built, so they produce no log line.
        const bool probed = (number >= 1 && number <= 7) || number == 10 || number == 11 || number == 16 ||
                            number == 17 || number == 18 || number == 20;
        if (!probed) continue;
        // Each number is probed once with an empty name, except 20, which is probed once for each
        // entry of kOtherClients and can so add up to four viewers.
        std::vector<CKSString> names;
        if (number == 20)
            for (const char16_t* name : kOtherClients) names.emplace_back(name);
        else
            names.emplace_back();
        for (const CKSString& name : names) {
            const KSViewerType type = TypeOf(number, name);
            const CKSString protocol = type.GetName();
            // Type 2 stands for the whole VNC family.
            if (protocol.Find(u"VNC") >= 0 && protocol.GetLength() > 3) continue;
            // Type 2 has no factory entry, so this call walks the fall-back order and returns the
            // first VNC viewer that initializes. The VNC family therefore adds at most one entry,
            // labelled with the family's protocol name rather than that viewer's own type.
            auto viewer = KSGetViewerForType(type, true);
            // A VNC viewer arrives here already initialized; its m_initialized check lets the
            // repeated call return early. For the other types this is the actual probe.
            const bool ok = viewer && viewer->Initialize();
            // Put back before the result is logged, so that the yes or no line is written at the
            // caller's level.
            if (log) log->SetTraceLevel(traceLevel);
            kes::Log::Inf(u"{}: {}", protocol, ok ? u"yes" : u"no");
            if (!ok) continue;
            KSVIEWERINFO info;
            info.name = viewer->GetViewerName();
            info.type = protocol;
            info.version = viewer->GetVersion().ToString();
            info.path = viewer->GetViewerPath();
            viewers.AddTail(info);
        }
    }
    // Covers the way out of the loop as well, whatever the last iteration did.
    if (log) log->SetTraceLevel(traceLevel);
}

void KSLogViewers(const CKSList<KSVIEWERINFO>& viewers) {
    if (viewers.IsEmpty()) return;
    kes::Log::Inf(u"Found viewers:");
    // GetNext returns the current entry and moves p on, to null after the last one, so the loop
    // header has no step of its own.
    for (POSITION p = viewers.GetHeadPosition(); p;) {
        const KSVIEWERINFO& info = viewers.GetNext(p);
        CKSString entry;
        entry.Format(u"'%s', '%s', '%s', '%s'", static_cast<const win::WCHAR*>(info.name),
                     static_cast<const win::WCHAR*>(info.type), static_cast<const win::WCHAR*>(info.version),
                     static_cast<const win::WCHAR*>(info.path));
        kes::Log::Inf(u"[{}]", entry);
    }
}
