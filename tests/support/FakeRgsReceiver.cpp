/*
 * Registers a fake receiver library as a COM local server and scripts it through a state object
 * that the library's export hands out. The constructor registers first, then loads the library and
 * resets the state; the destructor undoes this. Tests queue connect results and failures and read
 * back records, with the state's lock held for each access.
 */
#include "support/FakeRgsReceiver.h"

#include "platform/file/Path.h"
#include "platform/registry/Registry.h"
#include "platform/rt/Module.h"

#ifndef KES_FAKE_RGS_RECEIVER_PATH
#error "KES_FAKE_RGS_RECEIVER_PATH must name the built fake receiver library"
#endif

namespace kes::test {
namespace {

const char16_t* const kClassKey = u"CLSID\\{BBABA498-902E-4685-845E-6D669215FDB3}";

}  // namespace

FakeRgsReceiver::FakeRgsReceiver() {
    m_receiver = std::make_unique<FakeViewer>(u"C:\\Program Files\\HP\\HP RGS Receiver\\rgreceiver.exe");
    const std::u16string library = win::ToWindowsPath(KES_FAKE_RGS_RECEIVER_PATH);
    // The quotes keep a path with blanks as one program name; -Embedding is the switch COM servers
    // are started with.
    const std::u16string command = u"\"" + library + u"\" -Embedding";
    win::HKEY key = nullptr;
    if (win::RegCreateKeyExW(win::HKEY_CLASSES_ROOT, (std::u16string(kClassKey) + u"\\LocalServer32").c_str(), 0, nullptr,
                             0, win::KEY_ALL_ACCESS, nullptr, &key, nullptr) != win::ERROR_SUCCESS)
        return;
    // A null value name sets the key's default value. The size is in bytes and includes the
    // terminator: 10 characters give 22.
    win::RegSetValueExW(key, nullptr, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(command.c_str()),
                        static_cast<win::DWORD>((command.size() + 1) * sizeof(char16_t)));
    win::RegCloseKey(key);
    m_library = win::LoadLibraryW(library.c_str());
    if (!m_library) return;
    using Control = FakeRgsState* (*)();
    const auto control = win::ProcCast<Control>(win::GetProcAddress(m_library, "FakeRgsReceiverControl"));
    if (!control) return;
    m_state = control();
    m_state->Reset();
    std::lock_guard<std::mutex> hold(m_state->lock);
    m_state->receiverProgram = m_receiver->WindowsPath();
}

FakeRgsReceiver::~FakeRgsReceiver() {
    // The state came from the library, so it is reset before the library is freed.
    if (m_state) m_state->Reset();
    // RegDeleteKeyW does not delete a key that has subkeys, so the child goes first.
    win::RegDeleteKeyW(win::HKEY_CLASSES_ROOT, (std::u16string(kClassKey) + u"\\LocalServer32").c_str());
    win::RegDeleteKeyW(win::HKEY_CLASSES_ROOT, kClassKey);
    if (m_library) win::FreeLibrary(m_library);
}

std::vector<std::string> FakeRgsReceiver::Records() {
    // Returns a copy made under the lock, so callers can walk it while new records arrive.
    std::lock_guard<std::mutex> hold(m_state->lock);
    return m_state->records;
}

std::vector<std::string> FakeRgsReceiver::Records(const std::string& prefix) {
    std::vector<std::string> out;
    // Searching backwards from position 0 can match only at the start of the line; an empty prefix
    // returns every record.
    for (const std::string& line : Records())
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

void FakeRgsReceiver::OnConnect(std::vector<std::string> steps, win::HRESULT result) {
    std::lock_guard<std::mutex> hold(m_state->lock);
    // Both lists grow under one lock, so a script and its result keep the same index.
    m_state->connectScripts.push_back(std::move(steps));
    m_state->connectResults.push_back(result);
}

void FakeRgsReceiver::Fail(const std::string& method, win::HRESULT hr) {
    std::lock_guard<std::mutex> hold(m_state->lock);
    // A later call for the same method replaces the earlier result.
    m_state->failures[method] = hr;
}

}  // namespace kes::test
