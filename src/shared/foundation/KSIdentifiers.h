// GUID texts, short identifiers, random texts, the current user and domain names, the
// machine's processor load and copies of Local Security Authority strings.
#pragma once
#include "platform/rt/WinTypes.h"
#include "platform/security/Lsa.h"
#include "shared/foundation/KSString.h"

#include <string>

// The last n of a new GUID's 32 upper-case hexadecimal digits (all 32 when n is 32 or more);
// empty when no GUID can be made or n is not positive.
void KSGenerateId(CKSString& id, int n);

// A new GUID as 32 upper-case hexadecimal digits; empty when none can be made.
void KSCreateGuidString(CKSString& text);
void KSCreateGuidStringA(std::string& text);

// A new GUID in registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces set) or as 32
// digits, cut to size - 1 characters and terminated. Null when the buffer is null, the size
// below 1 or no GUID can be made.
win::WCHAR* KSCreateGuidText(win::WCHAR* buffer, int size, bool braces);
char* KSCreateGuidTextA(char* buffer, int size, bool braces);

// Between minimum and maximum characters of letters, digits and punctuation, from the C
// library's generator seeded with the time on every call (calls within one second give the
// same text). Not for secrets.
void KSGenerateRandomString(int minimum, int maximum, CKSString& text);

// True with the user name and domain of the token of the process (null: the calling thread's
// token). A flat domain name (no dot) becomes its DNS name when the domain-controller locator
// knows it; otherwise the flat name stays, so a local account keeps the computer name.
bool KSGetCurrentUser(CKSString& user, CKSString& domain, win::HANDLE process);

// The DNS name of a flat domain name, *error (may be null) the locator's answer (0 when found).
// A dotted name is given back unchanged with 0, a name the locator does not know unchanged with
// its error (ERROR_NO_SUCH_DOMAIN). A null name gives an empty text and ERROR_INVALID_PARAMETER.
void KSGetDnsDomainName(CKSString& dnsName, const win::WCHAR* domain, win::DWORD* error);

// 1 when the machine belongs to a domain (its primary domain has a SID), 0 in a workgroup or
// when the facts cannot be read, 2 when the primary domain has no SID and its name differs from
// the workstation's LAN group.
int KSGetDomainMembership();

// The processor load of the whole machine in percent over one second, two decimals; 0 when
// it cannot be read.
double KSGetCpuUsage();

// A terminated copy of the counted string, allocated with LocalAlloc (free with LocalFree).
bool KSCopyLsaString(win::LPWSTR* target, const win::LSA_UNICODE_STRING& source);
