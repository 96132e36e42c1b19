/*
 * Holds a shortcut's fields in memory and writes them out as text. A caller gets the object
 * through CreateShellLink, fills it through IShellLinkW, then asks the same object for
 * IPersistFile and calls Save. Both interfaces share one set of fields and one reference count, so
 * the object lives until the last pointer of either kind is released.
 */
#include "platform/shell/ShellLink.h"

#include "platform/file/File.h"
#include "platform/sync/Handle.h"
#include "platform/text/Text.h"

#include <atomic>
#include <string>

namespace win {
namespace {

class ShellLink final : public IShellLinkW, public IPersistFile {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        // IUnknown is a base twice over, once through each interface, so one branch has to be
        // picked. Answering with the IShellLinkW one each time keeps the IUnknown pointer the
        // same, which COM uses to tell whether two pointers mean one object.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IShellLinkW)) {
            *object = static_cast<IShellLinkW*>(this);
        } else if (IsEqualIID(riid, IID_IPersistFile) || IsEqualIID(riid, IID_IPersist)) {
            *object = static_cast<IPersistFile*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

    HRESULT SetPath(LPCWSTR file) override { return Set(m_target, file); }
    HRESULT SetArguments(LPCWSTR arguments) override { return Set(m_arguments, arguments); }
    HRESULT SetWorkingDirectory(LPCWSTR folder) override { return Set(m_folder, folder); }
    HRESULT SetDescription(LPCWSTR description) override { return Set(m_description, description); }
    HRESULT SetIconLocation(LPCWSTR iconPath, int index) override {
        m_iconIndex = index;
        return Set(m_icon, iconPath);
    }

    HRESULT GetClassID(CLSID* clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = CLSID_ShellLink;
        return S_OK;
    }
    HRESULT Save(LPCOLESTR fileName, BOOL) override {
        if (!fileName || !*fileName) return E_INVALIDARG;
        std::u16string text = u"[Shortcut]\r\nTarget=" + m_target + u"\r\nArguments=" + m_arguments +
                              u"\r\nWorkingDirectory=" + m_folder + u"\r\nDescription=" + m_description +
                              u"\r\nIconLocation=" + m_icon + u"\r\nIconIndex=" +
                              Utf8ToUtf16(std::to_string(m_iconIndex)) + u"\r\n";
        const std::string bytes = Utf16ToUtf8(text);
        // A share mode of 0 keeps others from opening the file while it is being written.
        HANDLE file = CreateFileW(fileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
        DWORD written = 0;
        const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        // Read before CloseHandle, which may set a last error of its own and hide why the write
        // failed.
        const DWORD error = GetLastError();
        CloseHandle(file);
        return ok ? S_OK : HRESULT_FROM_WIN32(error);
    }

private:
    ~ShellLink() = default;
    // Null is refused and leaves the field as it was; an empty string is accepted and clears it.
    static HRESULT Set(std::u16string& field, LPCWSTR value) {
        if (!value) return E_INVALIDARG;
        field = value;
        return S_OK;
    }

    // The creator owns the first reference, which CreateShellLink gives up once it has queried.
    std::atomic<ULONG> m_refs{1};
    std::u16string m_target, m_arguments, m_folder, m_description, m_icon;
    int m_iconIndex = 0;
};

}  // namespace

HRESULT detail::CreateShellLink(REFIID riid, void** object) {
    auto* link = new ShellLink;
    const HRESULT hr = static_cast<IShellLinkW*>(link)->QueryInterface(riid, object);
    // With the query's own reference taken, this leaves the caller as the sole owner. If the
    // interface was refused, it deletes the link.
    static_cast<IShellLinkW*>(link)->Release();
    return hr;
}

}  // namespace win
