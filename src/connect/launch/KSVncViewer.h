// The viewers of the VNC family. The generic kind (type 2) is also the base of the product kinds:
// each kind differs only in where it looks for its program and in the command template it builds,
// where "%1" stands for the connection file and "%2" for the broker's command parameters.
#pragma once
#include "connect/launch/KSRemoteViewer.h"

#include <cstdint>
#include <string>
#include <vector>

class CKSVncViewer : public CKSRemoteViewer {
public:
    explicit CKSVncViewer(std::int32_t type = 2);

    virtual CKSString GetExecutableName();
    // "\"<folder>\<name>\" -config \"%1\" %2".
    virtual CKSString GetVncCommandTemplate(const win::WCHAR* folder, const win::WCHAR* name);
    // Whether the program found is the one the file association names (by folder, else by class).
    bool AssociationMatches(const win::WCHAR* classKey);

    bool Initialize() override;
    bool Start(KSCONNECTIONINFO& info, win::CRITICAL_SECTION* launchLock) override;

    // True when the program behind the path is TigerVNC's vncviewer (a link named vncviewer.exe).
    static bool IsTigerVncViewer(const win::WCHAR* path);
    // A command line in TigerVNC vncviewer's terms: the connection file as its Linux path (also
    // after "-config", which goes), switches vncviewer lacks dropped with their values.
    static CKSString ToTigerVncCommandLine(const win::WCHAR* commandLine, const win::WCHAR* connectionFile);

protected:
    // The open command of the extension's file association into the association members.
    void FindAssociation(const win::WCHAR* extension);
    // The generic kind's search; true when a command was found and accepted.
    bool InitializeGeneric();
    // The default value of HKCR\<key>\shell\open\command, else of HKLM\SOFTWARE\Classes\...; which
    // of the two gave it in *fromClassesRoot.
    static bool ReadOpenCommand(const win::WCHAR* key, CKSString& command, bool& fromClassesRoot);
    // A text value of HKLM (the 32-bit view when the native one lacks the key), at most 260 characters.
    static bool ReadMachineValue(const win::WCHAR* key, const win::WCHAR* name, CKSString& value);
    // "\"<folder>vncviewer.exe\"" plus the rest, the folder given a trailing backslash.
    void SetInstallLocationCommand(CKSString folder, const win::WCHAR* rest);

    CKSString m_associationCommand;
    CKSString m_associationFolder;
    CKSString m_associationClass;
};
