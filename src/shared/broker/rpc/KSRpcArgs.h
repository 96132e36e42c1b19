// An XML-RPC struct being built for a request or read from a reply or a received request, with
// the message security token of its sender. Faults are kept in the object, never thrown.
#pragma once
#include "shared/broker/rpc/KSRpcTextCache.h"
#include "shared/broker/rpc/KSRpcValue.h"
#include "shared/foundation/KSString.h"

#include <xmlrpc-c/base.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Parsed XML may be this large. xmlrpc-c refuses more than 512 KiB by default, which long
// resource lists exceed; the limit is raised when the program starts.
constexpr std::size_t KS_RPC_XML_SIZE_LIMIT = 32u * 1024u * 1024u;

// The member that carries the message security token, and the broker's signature of it.
constexpr const char* KS_SECURITY_TOKEN_MEMBER = "MEJXA77E479ZP7C6R";
constexpr const char* KS_TOKEN_SIGNATURE_MEMBER = "TOKEN6_SIG";

class CKSRpcArgs {
public:
    // value null: a new empty struct, owned. With isRequest false the value is a reply struct;
    // with isRequest true it is a received request's parameter list holding the struct, whose
    // token is decrypted and whose signature is checked against the keys of peerAddress.
    // A request from "127.0.0.1" skips the signature check only when the caller allows it
    // (allowLocalUnsigned), for the methods that only the local session program calls.
    explicit CKSRpcArgs(xmlrpc_value* value = nullptr, bool isRequest = false, const void* reserved = nullptr,
                        const CKSString& peerAddress = CKSString(), bool allowLocalUnsigned = false);
    virtual ~CKSRpcArgs();
    CKSRpcArgs(const CKSRpcArgs&) = delete;
    CKSRpcArgs& operator=(const CKSRpcArgs&) = delete;

    // Takes a reply struct, with a reference of its own; a struct held before is released
    // when this object held a reference to it.
    void Attach(xmlrpc_value* value);

    // Each replaces an earlier member of the name. A null name does nothing, and so does a
    // null text for the string setters.
    void SetString(const win::WCHAR* name, const win::WCHAR* value);
    void SetStringA(const win::WCHAR* name, const char* value);
    void SetInt(const win::WCHAR* name, std::uint32_t value);
    void SetUShort(const win::WCHAR* name, std::uint16_t value);
    void SetUInt64(const win::WCHAR* name, std::uint64_t value);  // sent as its decimal digits
    void SetDouble(const win::WCHAR* name, double value);
    void SetBool(const win::WCHAR* name, bool value);
    void SetBase64(const win::WCHAR* name, const win::BYTE* bytes, std::size_t count);
    void SetBase64(const win::WCHAR* name, const win::WCHAR* text, int length);  // its UTF-8 bytes
    void SetValue(const win::WCHAR* name, xmlrpc_value* value);  // adds a reference; the caller keeps its own

    // A missing member gives a value without a value and the index fault, also kept here.
    CKSRpcValue GetMember(const win::WCHAR* name);
    // The same lookup for readers to whom a missing member is simply absent: no fault is made,
    // neither in the value nor here.
    CKSRpcValue FindMember(const win::WCHAR* name);
    // Members other than the token.
    std::int32_t GetMemberCount();
    // A struct is iterated once per object, in the order it keeps its members; the token
    // member is skipped.
    CKSRpcValue GetFirstMember();
    CKSRpcValue GetNextMember();

    // The message security token. The peer address of AddSecurityToken chooses whose
    // identifier the token carries; null takes the one received last from any peer.
    bool AddSecurityToken(const char* peerAddress = nullptr);
    bool DecryptSecurityToken(std::vector<win::BYTE>& tokenBytes, std::vector<win::BYTE>& plaintext);
    bool CheckSecurityToken();
    bool VerifyTokenSignature(const std::vector<win::BYTE>& tokenBytes, const char* peerAddress);

    xmlrpc_value* GetStruct() const { return m_struct; }
    bool IsOwned() const { return m_owned; }
    bool HasSecurityToken() const { return m_hasToken; }
    std::int32_t GetErrorCode() const { return m_errorCode; }
    const CKSString& GetErrorText() const { return m_errorText; }
    const std::string& GetPeerAddress() const { return m_peerAddress; }

protected:
    void SetError(const xmlrpc_env* env);
    void SetError(std::int32_t code, const CKSString& text);
    // Sets the member and drops the caller's reference to the value; a null value is the
    // fault already in env.
    void SetMember(const win::WCHAR* name, xmlrpc_env* env, xmlrpc_value* value);

private:
    bool TakeStruct(xmlrpc_value* value, xmlrpc_env* env);

    xmlrpc_value* m_struct = nullptr;
    bool m_owned = false;  // this object holds a reference to the struct and releases it
    bool m_hasToken = false;
    std::int32_t m_memberCount = 0;
    std::int32_t m_position = 0;
    CKSString m_errorText;
    std::int32_t m_errorCode = 0;
    std::shared_ptr<KSRpcTextCache> m_texts;  // GetString texts of the values read from here
    std::string m_peerAddress;  // of a received request, in the ANSI code page
};
