/*
 * Cuts one escaped span per round and searches again from the start, until no opening mark is
 * left.
 */
#include "shared/broker/calls/KSStripEscapedTags.h"

CKSString KSStripEscapedTags(const CKSString& text) {
    CKSString result = text;
    for (int open = result.Find(u"&lt;"); open >= 0; open = result.Find(u"&lt;")) {
        int close = result.Find(u"&gt;", open);
        // Skipping four characters from here drops just the opening mark, so every round shortens
        // the text and the loop ends.
        if (close < 0) close = open;
        CKSString rest = result.Left(open);
        rest += result.Mid(close + 4);
        result = rest;
    }
    return result;
}
