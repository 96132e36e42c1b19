/*
 * Keeps one process-wide pointer in an atomic, so reading and swapping it need no lock.
 */
#include "connect/dialogs/KSClientDialogs.h"

#include <atomic>

namespace {

std::atomic<IKSClientDialogs*> g_dialogs{nullptr};

}  // namespace

IKSClientDialogs* KSGetClientDialogs() { return g_dialogs.load(); }

IKSClientDialogs* KSSetClientDialogs(IKSClientDialogs* dialogs) { return g_dialogs.exchange(dialogs); }
