// The broker's RADIUS texts carry markup escaped as "&lt;...&gt;", which our dialogs would show
// literally; it is removed before the texts are stored.
#pragma once
#include "shared/foundation/KSString.h"

// Every span from "&lt;" to the next "&gt;" (both included) removed; a "&lt;" without a later
// "&gt;" loses only its own four characters.
CKSString KSStripEscapedTags(const CKSString& text);
