// Reading the members of a broker reply struct: a member that is missing or is not of the
// type asked for counts as absent, and leaves the output as it was.
#pragma once
#include "platform/rt/WinTypes.h"
#include "shared/broker/rpc/KSRpcArgs.h"
#include "shared/foundation/KSString.h"

#include <xmlrpc-c/base.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace kes::broker {

// True when the value is there and of that xmlrpc type.
bool IsType(const CKSRpcValue& value, xmlrpc_type type);

bool ReadText(CKSRpcArgs& reply, const win::WCHAR* name, CKSString& out);
bool ReadInt(CKSRpcArgs& reply, const win::WCHAR* name, std::int32_t& out);
bool ReadBool(CKSRpcArgs& reply, const win::WCHAR* name, bool& out);

// Where a member of another type still counts as given: it reads as the empty text, false or 0
// and the result is true; only a missing member leaves the output as it was.
bool ReadTextOrEmpty(CKSRpcArgs& reply, const win::WCHAR* name, CKSString& out);
bool ReadBoolOrFalse(CKSRpcArgs& reply, const win::WCHAR* name, bool& out);
bool ReadIntOrZero(CKSRpcArgs& reply, const win::WCHAR* name, std::int32_t& out);

enum class ListMember { Absent, NotArray, Read };
// Calls `item` for each struct item of the array member, in order; other items are skipped.
ListMember ForEachStruct(CKSRpcArgs& reply, const win::WCHAR* name, const std::function<void(CKSRpcArgs&)>& item);

enum class Base64Member { Absent, WrongType, Read };
// A member of another type gives its read fault in the outs (both may be null).
Base64Member ReadBase64(CKSRpcArgs& reply, const win::WCHAR* name, std::vector<win::BYTE>& bytes,
                        std::int32_t* errorCode, CKSString* errorText);

// Request members: a null text is left out; SetTextIfNotEmpty also leaves out an empty one.
inline bool IsEmptyText(const win::WCHAR* text) { return !text || !*text; }
inline void SetTextIfNotEmpty(CKSRpcArgs& request, const win::WCHAR* name, const win::WCHAR* value) {
    if (!IsEmptyText(value)) request.SetString(name, value);
}

}  // namespace kes::broker
