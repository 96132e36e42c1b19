/*
 * Hands each of the two settings bases its constructor argument.
 */
#include "desktop/KSDesktopConfig.h"

CKSDesktopConfig::CKSDesktopConfig() : kes::desktop::CKSUserConfig(true), CKSServiceConfig(0) {}

CKSDesktopConfig::~CKSDesktopConfig() = default;
