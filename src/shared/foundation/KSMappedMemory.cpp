/*
 * Unmaps the view before closing the mapping handle and nulls both, so a repeated release finds
 * nothing to do.
 */
#include "shared/foundation/KSMappedMemory.h"

#include "platform/sync/FileMapping.h"
#include "platform/sync/Handle.h"

CKSMappedMemory::~CKSMappedMemory() { Release(); }

void CKSMappedMemory::Release() {
    if (m_pView) {
        win::UnmapViewOfFile(m_pView);
        m_pView = nullptr;
    }
    if (m_hMapping) {
        win::CloseHandle(m_hMapping);
        m_hMapping = nullptr;
    }
}
