// A PKCS #11 module for tests. Its slots, tokens and certificates come from the text file named
// after the module's own file with ".tokens" added, read at C_Initialize:
//   slot <id>                 a slot without a token
//   slot <id> token           a slot with a token
//   cert <slot id> <DER file> a certificate object on that slot's token
// Copies of the module at other paths read their own files.
#include <p11-kit/pkcs11.h>

#include <openssl/x509.h>

#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Certificate {
    // Holds the file's bytes as read, which GetAttributeValue returns for CKA_VALUE.
    std::vector<unsigned char> value;
    // DER encoding of the subject name, made once at load so that attribute queries only copy
    // bytes.
    std::vector<unsigned char> subject;
};
struct Slot {
    CK_SLOT_ID id = 0;
    bool token = false;
    std::vector<Certificate> certificates;
};
struct Session {
    CK_SESSION_HANDLE handle = 0;
    // Points into g_slots, so that vector must not grow or be cleared while a session exists. Load
    // fills it before g_initialized is set, and Finalize empties both lists together.
    Slot* slot = nullptr;
    bool finding = false;
    // Count of certificates already handed out by the current search, and so also the index of the
    // next one.
    std::size_t next = 0;
};

// Set only after Load succeeds, so a failed C_Initialize can be tried again. Its address also
// serves OwnPath as a location inside this module.
bool g_initialized = false;
std::vector<Slot> g_slots;
std::vector<Session> g_sessions;
// Starts at 1 because PKCS #11 reserves 0 as the invalid handle. Finalize does not reset it, so a
// handle from before a restart does not match a newer session.
CK_SESSION_HANDLE g_nextSession = 1;

// Asks the dynamic linker which loaded object contains one of this module's own variables, which
// gives each copy of the module its own path. Returns an empty string if the lookup fails.
std::string OwnPath() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&g_initialized), &info) == 0 || !info.dli_fname) return std::string();
    return info.dli_fname;
}

bool ReadCertificate(const std::string& file, Certificate& certificate) {
    std::ifstream in(file, std::ios::binary);
    certificate.value.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // d2i_X509 advances the pointer it is given, so it gets a copy. A file that can't be opened
    // leaves the vector empty, and parsing then fails.
    const unsigned char* p = certificate.value.data();
    X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(certificate.value.size()));
    if (!x509) return false;
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output buffer, which is why it is released with
    // OPENSSL_free below.
    int length = i2d_X509_NAME(X509_get_subject_name(x509), &der);
    if (length > 0) certificate.subject.assign(der, der + length);
    OPENSSL_free(der);
    X509_free(x509);
    return length > 0;
}

// Rebuilds g_slots line by line. Lines of another kind, blank ones included, are skipped, and a
// missing file gives a module with no slots rather than an error. One unreadable certificate fails
// the whole load.
bool Load() {
    g_slots.clear();
    std::ifstream in(OwnPath() + ".tokens");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "slot") {
            Slot slot;
            std::string token;
            words >> slot.id >> token;
            slot.token = token == "token";
            g_slots.push_back(slot);
        } else if (kind == "cert") {
            CK_SLOT_ID id = 0;
            std::string file;
            // Extraction stops at whitespace, so the path can't contain spaces. A relative path is
            // resolved against the process's working directory, not the module's.
            words >> id >> file;
            // Only slots read so far are searched, so a cert line must follow its slot line;
            // otherwise it is silently ignored.
            for (Slot& slot : g_slots) {
                if (slot.id != id) continue;
                Certificate certificate;
                if (!ReadCertificate(file, certificate)) return false;
                slot.certificates.push_back(std::move(certificate));
            }
        }
    }
    return true;
}

// The pointer is good only until g_sessions next changes, since opening or closing a session can
// move the elements.
Session* FindSession(CK_SESSION_HANDLE handle) {
    for (Session& s : g_sessions)
        if (s.handle == handle) return &s;
    return nullptr;
}

CK_RV Initialize(void*) {
    if (g_initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (!Load()) return CKR_GENERAL_ERROR;
    g_initialized = true;
    return CKR_OK;
}

CK_RV Finalize(void* reserved) {
    if (reserved) return CKR_ARGUMENTS_BAD;
    if (!g_initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    g_initialized = false;
    g_sessions.clear();
    g_slots.clear();
    return CKR_OK;
}

// Supports the usual two calls: a null list returns just the number of IDs, then a second call
// fills the buffer. With slot 1 holding a token and slot 2 empty, the count is 1 if tokenPresent
// is set and 2 if not. A short buffer is left untouched and the needed count is reported.
CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (!g_initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    std::vector<CK_SLOT_ID> ids;
    for (const Slot& slot : g_slots)
        if (!tokenPresent || slot.token) ids.push_back(slot.id);
    if (!list) {
        *count = ids.size();
        return CKR_OK;
    }
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    if (!g_initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    for (const Slot& slot : g_slots) {
        if (slot.id != id) continue;
        // PKCS #11 text fields are padded with blanks and have no terminating null, so this yields
        // empty descriptions. It must come before the flags and versions, which it also
        // overwrites.
        std::memset(info, ' ', sizeof(*info));
        info->flags = slot.token ? CKF_TOKEN_PRESENT : 0;
        info->hardwareVersion = {1, 0};
        info->firmwareVersion = {1, 0};
        return CKR_OK;
    }
    return CKR_SLOT_ID_INVALID;
}

CK_RV OpenSession(CK_SLOT_ID id, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
    if (!g_initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // PKCS #11 requires this flag on every call; it remains only for backward compatibility.
    if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    for (Slot& slot : g_slots) {
        if (slot.id != id) continue;
        if (!slot.token) return CKR_TOKEN_NOT_PRESENT;
        g_sessions.push_back(Session{g_nextSession++, &slot, false, 0});
        *session = g_sessions.back().handle;
        return CKR_OK;
    }
    return CKR_SLOT_ID_INVALID;
}

CK_RV CloseSession(CK_SESSION_HANDLE handle) {
    for (auto it = g_sessions.begin(); it != g_sessions.end(); ++it) {
        if (it->handle != handle) continue;
        g_sessions.erase(it);
        return CKR_OK;
    }
    return CKR_SESSION_HANDLE_INVALID;
}

// The template is ignored, so a search yields every certificate on the token and callers must do
// their own filtering. A second search on the session is refused until FindObjectsFinal ends the
// first.
CK_RV FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR, CK_ULONG) {
    Session* session = FindSession(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    if (session->finding) return CKR_OPERATION_ACTIVE;
    session->finding = true;
    session->next = 0;
    return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maximum, CK_ULONG_PTR count) {
    Session* session = FindSession(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    if (!session->finding) return CKR_OPERATION_NOT_INITIALIZED;
    *count = 0;
    // Object handles are certificate indexes plus one, which keeps 0 invalid. With three
    // certificates and a maximum of 2, the first call returns 1 and 2, the next returns 3, and a
    // further one returns a count of 0, which tells the caller the search is over.
    while (*count < maximum && session->next < session->slot->certificates.size())
        objects[(*count)++] = ++session->next;
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE handle) {
    Session* session = FindSession(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    session->finding = false;
    return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count) {
    Session* session = FindSession(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    // Undoes the plus-one numbering of FindObjects: handles 1 to size() are valid and map to
    // indexes 0 to size() - 1.
    if (object == 0 || object > session->slot->certificates.size()) return CKR_OBJECT_HANDLE_INVALID;
    const Certificate& certificate = session->slot->certificates[object - 1];
    CK_RV rv = CKR_OK;
    // A failing attribute doesn't stop the loop, so the others are still filled in. If several
    // fail, the last failure decides the return code.
    for (CK_ULONG i = 0; i < count; ++i) {
        const std::vector<unsigned char>* bytes = nullptr;
        if (attributes[i].type == CKA_SUBJECT) bytes = &certificate.subject;
        if (attributes[i].type == CKA_VALUE) bytes = &certificate.value;
        if (!bytes) {
            attributes[i].ulValueLen = static_cast<CK_ULONG>(-1);
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        // A null pValue asks only for the length, so the caller can allocate a buffer and call
        // again.
        if (attributes[i].pValue) {
            if (attributes[i].ulValueLen < bytes->size()) {
                attributes[i].ulValueLen = static_cast<CK_ULONG>(-1);
                rv = CKR_BUFFER_TOO_SMALL;
                continue;
            }
            std::memcpy(attributes[i].pValue, bytes->data(), bytes->size());
        }
        attributes[i].ulValueLen = bytes->size();
    }
    return rv;
}

CK_FUNCTION_LIST g_functions = [] {
    // Value initialization leaves each entry not assigned below null, so a caller needs to check a
    // function pointer before using one outside this set.
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_Initialize = &Initialize;
    list.C_Finalize = &Finalize;
    list.C_GetSlotList = &GetSlotList;
    list.C_GetSlotInfo = &GetSlotInfo;
    list.C_OpenSession = &OpenSession;
    list.C_CloseSession = &CloseSession;
    list.C_FindObjectsInit = &FindObjectsInit;
    list.C_FindObjects = &FindObjects;
    list.C_FindObjectsFinal = &FindObjectsFinal;
    list.C_GetAttributeValue = &GetAttributeValue;
    return list;
}();

}  // namespace

// The module's entry point, looked up by name, hence the C linkage and default visibility. The
// table is static storage owned by the module, so the caller must not free it or use it after
// unloading.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    *list = &g_functions;
    return CKR_OK;
}
