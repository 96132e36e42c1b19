/*
 * Frees the values first, while the entries holding them still exist.
 */
#include "shared/foundation/KSMapStringToAutoPtr.h"

#include <new>

CKSMapStringToAutoPtr::~CKSMapStringToAutoPtr() {
    for (POSITION p = GetStartPosition(); p;) ::operator delete(const_cast<CAssoc*>(Step(p))->value);
    RemoveAll();
}
