// The broker's policy for one logged-in user, kept in that user's context.
#pragma once
#include "shared/broker/records/KSPolicy.h"

#include <cstdint>

class CKSUserPolicy : public CKSPolicy {
public:
    // Flag bits, each from the reply member of the same name.
    static constexpr std::uint32_t USB_ENABLED = 0x1;
    static constexpr std::uint32_t SC_REMOVE_CLOSE_ALL = 0x2;
    static constexpr std::uint32_t SC_REMOVE_TERM_SESSION = 0x4;
    static constexpr std::uint32_t SC_REMOVE_NOTIFY_CB = 0x8;
    static constexpr std::uint32_t ON_EXIT_CLOSE_ALL = 0x10;
    static constexpr std::uint32_t ALLOW_MANAGE_RESOURCES = 0x20;
    static constexpr std::uint32_t ALLOW_INVITATIONS = 0x40;
    static constexpr std::uint32_t ON_CONNECT_EXIT = 0x80;
    static constexpr std::uint32_t ON_DISCONNECT_LOGOUT = 0x100;
    static constexpr std::uint32_t REQUIRE_HOVER_MENU_CHECK = 0x200;
    static constexpr std::uint32_t SINGLE_SELECTION = 0x400;

    CKSUserPolicy() = default;
    CKSUserPolicy(const CKSUserPolicy&) = default;
    CKSUserPolicy& operator=(const CKSUserPolicy&) = default;
    ~CKSUserPolicy() override = default;

    // Before a reply is read into it: a failed call leaves an empty policy.
    void Reset() {
        m_flags = 0;
        m_valid = false;
    }
};
