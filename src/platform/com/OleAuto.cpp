/*
 * Implements string, array and variant routines of OLE Automation on the C heap. A BSTR and a
 * SAFEARRAY both have data just before the pointer the caller holds: a byte length for a string,
 * the element type for an array. Both must therefore be created and freed by matching routines.
 * Arrays here have one dimension and own copies of their strings, and the variant routines build
 * on both to free or duplicate what a VARIANT holds.
 */
#include "platform/com/OleAuto.h"

#include "platform/com/Com.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace win {
namespace {

// The text must not be null; the length word is also the start of the allocated block.
std::uint32_t* Prefix(BSTR text) { return reinterpret_cast<std::uint32_t*>(text) - 1; }

// Zero marks an element type that arrays here do not support, and SafeArrayCreateVector then
// returns null.
ULONG ElementSize(VARTYPE vt) {
    switch (vt) {
    case VT_UI1:
    case VT_I1: return 1;
    case VT_I2:
    case VT_BOOL: return 2;
    case VT_I4: return 4;
    case VT_R8: return 8;
    case VT_BSTR: return sizeof(BSTR);
    default: return 0;
    }
}

// The element type is kept just before the descriptor (FADF_HAVEVARTYPE).
struct ArrayBlock {
    std::uint32_t vt;
    std::uint32_t pad;
    SAFEARRAY array;
};

// Valid only for a descriptor that sits inside an ArrayBlock; for one built elsewhere this would
// point at unrelated memory.
ArrayBlock* BlockOf(SAFEARRAY* array) {
    return reinterpret_cast<ArrayBlock*>(reinterpret_cast<char*>(array) - offsetof(ArrayBlock, array));
}

// Turns an index into a byte offset. With lower bound 1 and three VT_I4 elements, index 3 gives i
// = 2 and offset 8, while index 4 gives i = 3 and is refused.
HRESULT Offset(SAFEARRAY* array, const LONG* indices, std::size_t& offset) {
    if (!array || !indices) return E_INVALIDARG;
    const LONG i = indices[0] - array->rgsabound[0].lLbound;
    if (i < 0 || static_cast<ULONG>(i) >= array->rgsabound[0].cElements) return DISP_E_BADINDEX;
    offset = static_cast<std::size_t>(i) * array->cbElements;
    return S_OK;
}

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    auto* block = static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t) + (length + 1) * sizeof(OLECHAR)));
    if (!block) return nullptr;
    // Counts bytes without the terminator: three characters store 6 in a block of 4 + 8 = 12
    // bytes.
    block[0] = length * sizeof(OLECHAR);
    BSTR chars = reinterpret_cast<BSTR>(block + 1);
    if (text)
        std::memcpy(chars, text, length * sizeof(OLECHAR));
    else
        std::memset(chars, 0, length * sizeof(OLECHAR));
    chars[length] = 0;
    return chars;
}

BSTR SysAllocString(const OLECHAR* text) {
    // Null stays null, whereas an empty string gets a block of its own with length 0.
    if (!text) return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(std::char_traits<OLECHAR>::length(text)));
}

void SysFreeString(BSTR text) {
    if (text) std::free(Prefix(text));
}

UINT SysStringByteLen(BSTR text) { return text ? *Prefix(text) : 0; }
UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
    const ULONG size = ElementSize(vt);
    if (size == 0) return nullptr;
    auto* block = static_cast<ArrayBlock*>(std::calloc(1, sizeof(ArrayBlock)));
    if (!block) return nullptr;
    block->vt = vt;
    SAFEARRAY* a = &block->array;
    a->cDims = 1;
    a->fFeatures = static_cast<USHORT>(FADF_HAVEVARTYPE | (vt == VT_BSTR ? FADF_BSTR : 0));
    a->cbElements = size;
    a->rgsabound[0].cElements = elements;
    a->rgsabound[0].lLbound = lowerBound;
    // Zeroed memory makes each BSTR element start as null, which the free and replace paths rely
    // on. An empty array still gets one element's space, so a null result means failure.
    a->pvData = std::calloc(elements ? elements : 1, size);
    if (!a->pvData) {
        std::free(block);
        return nullptr;
    }
    return a;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
    if (!array) return S_OK;
    // Tested before anything is freed, so a refused call leaves the array whole.
    if (array->cLocks) return DISP_E_ARRAYISLOCKED;
    if (array->fFeatures & FADF_BSTR) {
        auto* items = static_cast<BSTR*>(array->pvData);
        for (ULONG i = 0; i < array->rgsabound[0].cElements; ++i) SysFreeString(items[i]);
    }
    // The data goes first, because pvData is itself stored in the block freed next.
    std::free(array->pvData);
    std::free(BlockOf(array));
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
    if (!array || !vt) return E_INVALIDARG;
    *vt = static_cast<VARTYPE>(BlockOf(array)->vt);
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* array) { return array ? array->cDims : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound) {
    if (!array || !bound) return E_INVALIDARG;
    if (dim != 1) return DISP_E_BADINDEX;
    *bound = array->rgsabound[0].lLbound;
    return S_OK;
}

// The bound is the last valid index: lower bound 0 with three elements gives 2, and an empty array
// gives -1, one below its lower bound.
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound) {
    if (!array || !bound) return E_INVALIDARG;
    if (dim != 1) return DISP_E_BADINDEX;
    *bound = array->rgsabound[0].lLbound + static_cast<LONG>(array->rgsabound[0].cElements) - 1;
    return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value) {
    std::size_t offset = 0;
    const HRESULT hr = Offset(array, indices, offset);
    if (FAILED(hr)) return hr;
    if (!value) return E_INVALIDARG;
    const char* at = static_cast<const char*>(array->pvData) + offset;
    if (array->fFeatures & FADF_BSTR) {
        BSTR source = *reinterpret_cast<const BSTR*>(at);
        // The caller receives its own copy and must free it; a null element comes back as null
        // with success.
        BSTR copy = source ? SysAllocStringLen(source, SysStringLen(source)) : nullptr;
        if (source && !copy) return E_OUTOFMEMORY;
        *static_cast<BSTR*>(value) = copy;
        return S_OK;
    }
    std::memcpy(value, at, array->cbElements);
    return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value) {
    std::size_t offset = 0;
    const HRESULT hr = Offset(array, indices, offset);
    if (FAILED(hr)) return hr;
    char* at = static_cast<char*>(array->pvData) + offset;
    if (array->fFeatures & FADF_BSTR) {
        auto source = static_cast<BSTR>(value);  // the BSTR itself is passed, as oleaut32 takes it
        // Copied before the old string is freed, so a failed allocation keeps the element, and
        // storing an element's own string back works.
        BSTR copy = source ? SysAllocStringLen(source, SysStringLen(source)) : nullptr;
        if (source && !copy) return E_OUTOFMEMORY;
        SysFreeString(*reinterpret_cast<BSTR*>(at));
        *reinterpret_cast<BSTR*>(at) = copy;
        return S_OK;
    }
    // Tested only here because a null BSTR is a valid element above.
    if (!value) return E_INVALIDARG;
    std::memcpy(at, value, array->cbElements);
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
    if (!array || !data) return E_INVALIDARG;
    // Each successful call needs a matching SafeArrayUnaccessData; until then SafeArrayDestroy
    // refuses the array.
    ++array->cLocks;
    *data = array->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
    if (!array) return E_INVALIDARG;
    if (array->cLocks == 0) return E_UNEXPECTED;
    --array->cLocks;
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** copy) {
    if (!copy) return E_INVALIDARG;
    *copy = nullptr;
    if (!source) return S_OK;
    VARTYPE vt = 0;
    SafeArrayGetVartype(source, &vt);
    SAFEARRAY* a = SafeArrayCreateVector(vt, source->rgsabound[0].lLbound, source->rgsabound[0].cElements);
    if (!a) return E_OUTOFMEMORY;
    for (ULONG i = 0; i < source->rgsabound[0].cElements; ++i) {
        LONG index = source->rgsabound[0].lLbound + static_cast<LONG>(i);
        if (vt == VT_BSTR) {
            // Copies the string into the new array. If that fails, the elements not yet filled are
            // null, so the partial array can be destroyed as usual.
            const HRESULT hr = SafeArrayPutElement(a, &index, static_cast<BSTR*>(source->pvData)[i]);
            if (FAILED(hr)) {
                SafeArrayDestroy(a);
                return hr;
            }
        } else {
            std::memcpy(static_cast<char*>(a->pvData) + i * a->cbElements,
                        static_cast<const char*>(source->pvData) + i * a->cbElements, a->cbElements);
        }
    }
    *copy = a;
    return S_OK;
}

// Overwrites the value without releasing what it held; VariantClear is for a VARIANT already in
// use.
void VariantInit(VARIANT* value) {
    if (!value) return;
    std::memset(value, 0, sizeof *value);
    value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* value) {
    if (!value) return E_INVALIDARG;
    // The flags are tested before the plain types, since a reference to a string carries VT_BYREF
    // as well and its target belongs to someone else.
    if (value->vt & VT_BYREF) {
        // a reference: nothing of it is ours to free
    } else if (value->vt & VT_ARRAY) {
        const HRESULT hr = SafeArrayDestroy(value->parray);
        // A locked array stops the clear here, and the VARIANT still holds it.
        if (FAILED(hr)) return hr;
    } else if (value->vt == VT_BSTR) {
        SysFreeString(value->bstrVal);
    } else if ((value->vt == VT_UNKNOWN || value->vt == VT_DISPATCH) && value->punkVal) {
        value->punkVal->Release();
    }
    VariantInit(value);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) {
    if (!destination || !source) return E_INVALIDARG;
    if (destination == source) return S_OK;
    // The duplicate is finished before the destination is touched, so a failed copy leaves the old
    // value in place.
    VARIANT copy = *source;
    if (source->vt & VT_BYREF) {
        // the reference itself is copied
    } else if (source->vt & VT_ARRAY) {
        const HRESULT hr = SafeArrayCopy(source->parray, &copy.parray);
        if (FAILED(hr)) return hr;
    } else if (source->vt == VT_BSTR && source->bstrVal) {
        copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
        if (!copy.bstrVal) return E_OUTOFMEMORY;
    } else if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) && source->punkVal) {
        // Taken before the destination is cleared, so an object held by both sides does not lose
        // its last reference in between.
        source->punkVal->AddRef();
    }
    VariantClear(destination);
    *destination = copy;
    return S_OK;
}

}  // namespace win
