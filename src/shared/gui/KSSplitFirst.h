// The text routine of the HTML host: takes the first part off a delimited text.
#pragma once
#include "platform/mfc/collections/MfcString.h"

// Finds the first occurrence of the delimiter text in text (with anyOf, the first character of
// text that is one of the delimiter's characters). When found: answers the part before it and
// leaves in text what follows it; otherwise answers the whole text and empties it. With trim the
// answer is trimmed of white space on both sides (text keeps its spaces).
mfc::CString KSSplitFirst(mfc::CString& text, const win::WCHAR* delimiter, bool trim, bool anyOf);
