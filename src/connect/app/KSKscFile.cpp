#include "connect/app/KSKscFile.h"

#include "platform/security/DataProtection.h"
#include "shared/foundation/KSDataProtector.h"

#include <string>

using namespace win;

CKSKscFile::CKSKscFile(const WCHAR* fileName) : CKSPropertiesFile(fileName) { SetHeader(HEADER); }

bool KSSetConnectionFilePassword(CKSPropertiesFile& file, const WCHAR* password) {
    CKSString protectedText;
    if (!CKSDataProtector::ProtectPassword(password, protectedText, CRYPTPROTECT_UI_FORBIDDEN)) return false;
    file.SetValue(CKSKscFile::KEY_PASSWORD, protectedText);
    return true;
}

bool KSGetConnectionFilePassword(const CKSPropertiesFile& file, CKSString& password) {
    password.SecureEmpty();
    // Only the same Windows user on the same computer can decode it; otherwise it counts as absent.
    if (const CKSString* hex = file.GetValue(CKSKscFile::KEY_PASSWORD)) {
        const std::string hexText = hex->ToStdString();
        if (CKSDataProtector::UnprotectString(hexText.c_str(), password, CRYPTPROTECT_UI_FORBIDDEN) &&
            !password.IsEmpty())
            return true;
        password.SecureEmpty();
    }
    if (const CKSString* plain = file.GetValue(CKSKscFile::KEY_PLAIN_PASSWORD)) {
        password = static_cast<const WCHAR*>(*plain);  // an own copy: wiping it leaves the entry alone
        if (!password.IsEmpty()) return true;
    }
    return false;
}
