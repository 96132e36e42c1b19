// A small text of key=value lines in single-byte (ISO 8859-1) form, read and written whole.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/foundation/KSString.h"

#include <map>

class CKSPropertiesFile {
public:
    explicit CKSPropertiesFile(const win::WCHAR* fileName = nullptr);
    virtual ~CKSPropertiesFile() = default;

    // Replaces every entry with the file's lines; false (entries untouched) when the file
    // cannot be opened or read. An empty file loads as no entries.
    bool Load();
    // The header, an empty line, then "key=value" per entry in key order, each ended by CR LF.
    // Refused (false, nothing written) when a key or value holds CR, LF, NUL or a character
    // that one byte cannot carry (above U+00FF): no value may smuggle in a line of its own.
    bool Save() const;

    // The value of the key, looked up exactly; null when there is none.
    const CKSString* GetValue(const win::WCHAR* key) const;
    // Inserts or replaces; the key is stored as given.
    void SetValue(const win::WCHAR* key, const win::WCHAR* value);
    void RemoveAll() { m_entries.clear(); }
    std::size_t GetCount() const { return m_entries.size(); }

    const CKSString& GetFileName() const { return m_fileName; }
    void SetFileName(const win::WCHAR* fileName) { m_fileName = fileName; }
    const CKSString& GetHeader() const { return m_header; }
    void SetHeader(const win::WCHAR* header) { m_header = header; }

private:
    // Ordered by UTF-16 code units, which is the order the file is written in.
    std::map<CKSString, CKSString> m_entries;
    CKSString m_fileName;
    CKSString m_header;
};
