/*
 * Splits a comma-separated command value into desktop records, adds them to the user context named
 * by a string resource, and has the main window start them one by one. That context is created
 * when the first item needs it. The session id is copied once, under its owner's lock, and the
 * list's lock is let go before a start is requested.
 */
#include "connect/launch/KSInvitationDelegate.h"

#include "connect/app/KSUserContext.h"
#include "connect/main/KSKestrovaConnectDlg.h"
#include "shared/foundation/KSAutoLock.h"
#include "shared/logging/Log.h"
#include "shared/logging/TraceScope.h"

using namespace win;

namespace {

constexpr unsigned kOpenInvitationsName = 173;

}  // namespace

CKSInvitationDelegate::CKSInvitationDelegate(CKSKestrovaConnectDlg* mainWindow, CKSUserContext* context)
    : CKSCommandDelegate(u"invite"), m_mainWindow(mainWindow), m_context(context) {}

bool CKSInvitationDelegate::Execute(const CKSString& value) {
    kes::TraceScope trace(u"InvitationDelegate");
    if (!m_mainWindow) return true;
    CKSString sessionId;
    if (m_context) {
        CKSAutoLock lock(m_context->GetLock());
        sessionId = m_context->m_sessionId;
    }
    CKSString openInvitations;
    openInvitations.LoadString(kOpenInvitationsName);
    const int length = value.GetLength();
    // The bound is inclusive and the last item moves start to length + 1, which ends the loop. For
    // "12,34" the items begin at 0 and 3, then start is 6 and length 5.
    for (int start = 0; start <= length;) {
        int end = value.Find(u',', start);
        if (end < 0) end = length;
        const CKSString item = value.Mid(start, end - start);
        start = end + 1;
        if (item.IsEmpty()) continue;
        const int colon = item.Find(u':');
        CKSResourceContext resource;
        // A leading colon does not split off an id: ":56" keeps ":56" as its id and takes "56" as
        // its name.
        resource.m_resourceInfo.m_resourceId = colon > 0 ? item.Left(colon) : item;
        const CKSString name = colon >= 0 ? item.Mid(colon + 1) : CKSString();
        if (!name.IsEmpty())
            resource.m_displayName = name;
        else
            resource.m_displayName.Format(u"Invitation_%s", static_cast<const WCHAR*>(resource.m_resourceInfo.m_resourceId));
        resource.m_type = CKSResourceContext::TYPE_DESKTOP;
        resource.m_sessionId = sessionId;
        resource.m_kind = CKSResourceContext::KIND_INVITED;
        {
            CKSUserContextList& users = m_mainWindow->m_userContexts;
            CKSAutoLock lock(users.GetLock());
            if (CKSUserContext* invitations = users.Find(openInvitations, u"")) {
                {
                    CKSAutoLock contextLock(invitations->GetLock());
                    invitations->m_resources.AddTail(resource);
                }
                invitations->Release();
            } else {
                // Filled and marked as logged in before Add, so a lookup cannot meet it half
                // built.
                auto* made = new CKSUserContext(openInvitations, u"", nullptr);
                made->m_resources.AddTail(resource);
                made->SetLoginState(CKSUserContext::LOGIN_DONE);
                users.Add(made);
                made->Release();
            }
        }
        kes::Log::Trc(u"Launching invitation, resource({})", resource.m_resourceInfo.m_resourceId);
        m_mainWindow->StartResourceConnection(resource, nullptr, true);
    }
    return true;
}
