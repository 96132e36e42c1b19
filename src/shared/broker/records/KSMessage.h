// A message the broker asks the client to show: plain text, an HTML document or a URL.
#pragma once
#include "shared/foundation/KSString.h"

#include <cstdint>

class CKSMessage {
public:
    // What m_text holds.
    static constexpr std::int32_t KIND_NONE = 0;
    static constexpr std::int32_t KIND_TEXT = 1;
    static constexpr std::int32_t KIND_HTML = 2;
    static constexpr std::int32_t KIND_URL = 3;

    CKSMessage() = default;
    CKSMessage(const CKSMessage&) = default;
    CKSMessage& operator=(const CKSMessage&) = default;
    virtual ~CKSMessage() = default;

    // Whether there is something to show: a kind and a text.
    static bool HasContent(const CKSMessage& message) {
        return message.m_kind != KIND_NONE && !message.m_text.IsEmpty();
    }

    CKSString m_text;                 // the plain text, the HTML document or the URL
    std::int32_t m_kind = KIND_NONE;
    std::int32_t m_width = -1;        // -1: the broker gave no size
    std::int32_t m_height = -1;
    CKSString m_caption;
    // How the client shows it: the window-placement value's name (empty: no saved placement),
    // whether the window may be resized and whether it has a Close button.
    CKSString m_placementName;
    bool m_resizable = false;
    bool m_closeButton = false;
};
