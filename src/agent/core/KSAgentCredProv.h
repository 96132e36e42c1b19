// What the credential-provider commands ask of Winlogon's settings before they wait for the
// provider: a legal notice the user must confirm first, and whether Ctrl+Alt+Del is required.
#pragma once

// True when a logon legal notice (caption and text, both not empty) is configured locally or
// by policy.
bool IsLegalNoticePresent();
// True unless DisableCAD is set both in Winlogon's key and in the system policy key; a value
// that cannot be read counts as not set.
bool IsCtrlAltDelEnabled();
