/*
 * Makes shell items for drive roots and gives their names. SHCreateItemFromParsingName checks that
 * the text is a root of an existing drive and wraps its upper-case letter in a reference-counted
 * DriveItem. GetDisplayName then builds the wanted name from that letter when asked.
 */
#include "platform/shell/ShellItem.h"

#include "platform/file/Devices.h"
#include "platform/rt/WinError.h"

#include <atomic>
#include <cstring>
#include <string>

namespace win {
namespace {

class DriveItem final : public IShellItem {
public:
    explicit DriveItem(WCHAR letter) : m_letter(letter) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IShellItem)) return E_NOINTERFACE;
        *object = static_cast<IShellItem*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        // The count is kept in a local because the object may be gone after the delete, when
        // m_refs can no longer be read.
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT BindToHandler(void*, REFGUID, REFIID, void** object) override {
        // Cleared even though the call is refused, so a caller that ignores the result holds null
        // and not a stray pointer.
        if (object) *object = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetParent(IShellItem** parent) override {
        if (parent) *parent = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetDisplayName(SIGDN kind, LPWSTR* name) override {
        if (!name) return E_POINTER;
        *name = nullptr;
        std::u16string text;
        if (kind == SIGDN_NORMALDISPLAY)
            text = detail::DriveDisplayName(m_letter);
        else if (kind == SIGDN_FILESYSPATH)
            text = std::u16string(1, m_letter) + u":\\";
        else
            return E_INVALIDARG;
        // No name from the drive table is reported as a missing file instead of as an empty
        // string.
        if (text.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        // One more character than the text, for the ending null that c_str supplies to the copy.
        auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
        if (!out) return E_OUTOFMEMORY;
        std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        *name = out;
        return S_OK;
    }
    HRESULT GetAttributes(DWORD, DWORD* attributes) override {
        if (attributes) *attributes = 0;
        return E_NOTIMPL;
    }
    HRESULT Compare(IShellItem*, DWORD, int* order) override {
        if (order) *order = 0;
        return E_NOTIMPL;
    }

private:
    // Private, so an item ends through Release and cannot be made on the stack.
    ~DriveItem() = default;
    WCHAR m_letter;
    std::atomic<ULONG> m_refs{1};
};

}  // namespace

HRESULT SHCreateItemFromParsingName(LPCWSTR path, void* /*bindContext*/, REFIID riid, void** item) {
    if (!item) return E_POINTER;
    *item = nullptr;
    if (!path) return E_INVALIDARG;
    const std::u16string text(path);
    // The length is tested before the characters: "D:" and "D:/" pass, while "D:\docs" and "D" do
    // not.
    const bool root = (text.size() == 2 || (text.size() == 3 && (text[2] == u'\\' || text[2] == u'/'))) &&
                      text[1] == u':';
    if (!root || GetDriveTypeW(text.c_str()) == DRIVE_NO_ROOT_DIR) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    WCHAR letter = text[0];
    // For "d:" this gives 'd' - 'a' + 'A' = 'D', so both spellings make the same item.
    if (letter >= u'a' && letter <= u'z') letter = static_cast<WCHAR>(letter - u'a' + u'A');
    auto* shellItem = new DriveItem(letter);
    const HRESULT hr = shellItem->QueryInterface(riid, item);
    // Drops the reference the item was born with. After a successful query the caller's reference
    // remains; after a refused interface the count reaches zero and the item is deleted here.
    shellItem->Release();
    return hr;
}

}  // namespace win
