/*
 * Pairs LoadLibraryW with FreeLibrary, skipping the release when loading failed.
 */
#include "agent/core/KSZlib.h"

#include "platform/rt/Module.h"

CKSZlib::CKSZlib() : m_hModule(win::LoadLibraryW(u"zlib.dll")) {}

CKSZlib::~CKSZlib() {
    if (m_hModule) win::FreeLibrary(m_hModule);
}
