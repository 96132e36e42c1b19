// The common form of every agent thread and task entry: the structured-exception translator
// first, then the body; whatever the body throws is logged with the entry's own line and ends
// only this thread or task, never the agent.
#pragma once
#include "agent/core/seh/SETranslator.h"
#include "agent/core/seh/SEexception.h"
#include "platform/rt/WinTypes.h"
#include "shared/logging/Log.h"

#include <exception>

// 1 when the body returned, 0 after an exception. `message` has one "{}" for the exception's
// text ("unknown exception" when it has none).
template <class Body>
win::DWORD KSRunAgentEntry(const win::WCHAR* message, Body&& body) noexcept {
    InstallSETranslator();
    try {
        body();
        return 1;
    } catch (const SEexception& e) {
        kes::Log::Err(message, e.message);
    } catch (const std::exception& e) {
        const char* text = e.what();
        kes::Log::Err(message, text && *text ? text : "unknown exception");
    } catch (...) {
        kes::Log::Err(message, "unknown exception");
    }
    return 0;
}
