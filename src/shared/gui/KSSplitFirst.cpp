/*
 * Cuts the first part off a delimited text and shortens the caller's text to the rest.
 */
#include "shared/gui/KSSplitFirst.h"

mfc::CString KSSplitFirst(mfc::CString& text, const win::WCHAR* delimiter, bool trim, bool anyOf) {
    // A null delimiter counts as an empty one, and neither is ever found.
    const win::WCHAR* const delimiters = delimiter != nullptr ? delimiter : u"";
    int found = -1;
    int width = 0;
    if (delimiters[0] != u'\0') {
        if (anyOf) {
            found = text.FindOneOf(delimiters);
            width = 1;
        } else {
            found = text.Find(delimiters);
            width = static_cast<int>(std::char_traits<char16_t>::length(delimiters));
        }
    }
    mfc::CString first;
    if (found < 0) {
        first = text;
        text.Empty();
    } else {
        first = text.Left(found);
        // Skips the delimiter too: in "name=>x" it is found at 4 with width 2, so the rest starts
        // at 6.
        text = text.Mid(found + width);
    }
    if (trim) first.Trim();
    return first;
}
