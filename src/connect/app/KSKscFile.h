// A connection file (".ksc"): the broker, the account and the desktop a client run starts with.
#pragma once
#include "connect/app/KSPropertiesFile.h"

class CKSKscFile : public CKSPropertiesFile {
public:
    static constexpr const win::WCHAR* HEADER = u"# Kestrova Connect generated configuration file";

    // The keys, all lower case as the reader makes them.
    static constexpr const win::WCHAR* KEY_BROKER_ADDRESS = u"broker_address";
    static constexpr const win::WCHAR* KEY_DESKTOP_NAME = u"desktop_name";
    static constexpr const win::WCHAR* KEY_DOMAIN = u"domain";
    static constexpr const win::WCHAR* KEY_PASSWORD = u"password";           // protected, hex text
    static constexpr const win::WCHAR* KEY_PLAIN_PASSWORD = u"password:s";   // read, never written
    static constexpr const win::WCHAR* KEY_RESOURCE_ID = u"resource_id";
    static constexpr const win::WCHAR* KEY_USERNAME = u"username";

    explicit CKSKscFile(const win::WCHAR* fileName = nullptr);
    ~CKSKscFile() override = default;
};

// Stores the password protected for the current Windows user (null is empty); false when it
// cannot be protected, leaving the entry as it was.
bool KSSetConnectionFilePassword(CKSPropertiesFile& file, const win::WCHAR* password);
// The protected "password" when it decodes to a text that is not empty, else the plain
// "password:s"; false (and empty) when neither gives one. The caller wipes the result.
bool KSGetConnectionFilePassword(const CKSPropertiesFile& file, CKSString& password);
