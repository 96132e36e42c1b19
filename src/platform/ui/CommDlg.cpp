/*
 * Plays the Save As box from a queue of prepared answers. Each accepted call records what it was
 * asked, takes the front answer, and writes the path and its offsets back to the caller's
 * structure. The queue and the records are shared by all threads under one lock, while the
 * extended error belongs to the calling thread.
 */
#include "platform/ui/CommDlg.h"

#include <deque>
#include <mutex>

namespace win {

namespace {

struct State {
    std::mutex lock;
    std::deque<std::optional<std::u16string>> answers;
    std::vector<test::SaveFileRequest> requests;
};

State& TheState() {
    static State state;
    return state;
}

thread_local DWORD t_lastError = 0;

std::u16string Text(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

}  // namespace

BOOL GetSaveFileNameW(LPOPENFILENAMEW ofn) {
    t_lastError = 0;
    if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) {
        t_lastError = 0x0002;  // CDERR_INITIALIZATION
        return FALSE;
    }
    test::SaveFileRequest request;
    request.owner = ofn->hwndOwner;
    // Steps over each text and its zero until an empty one: from "All Files" it moves 10
    // characters to the pattern.
    for (LPCWSTR p = ofn->lpstrFilter; p && *p; p += std::char_traits<char16_t>::length(p) + 1)
        request.filter.emplace_back(p);
    request.filterIndex = ofn->nFilterIndex;
    // lpstrFile is both input and output, so its starting text is copied before a path overwrites
    // it.
    request.initialFile = Text(ofn->lpstrFile);
    request.initialDir = Text(ofn->lpstrInitialDir);
    request.title = Text(ofn->lpstrTitle);
    request.defaultExtension = Text(ofn->lpstrDefExt);
    request.flags = ofn->Flags;
    request.flagsEx = ofn->FlagsEx;
    request.maxFile = ofn->nMaxFile;
    std::optional<std::u16string> answer;
    {
        State& state = TheState();
        std::lock_guard<std::mutex> hold(state.lock);
        state.requests.push_back(request);
        if (!state.answers.empty()) {
            answer = std::move(state.answers.front());
            state.answers.pop_front();
        }
    }
    // An empty queue and a queued nullopt both end here, with the extended error still 0.
    if (!answer) return FALSE;
    std::u16string path = *answer;
    const std::size_t name = path.find_last_of(u"\\/");
    const std::size_t dot = path.find_last_of(u'.');
    // A dot counts only after the last separator: in a.b\name it belongs to the folder, so the
    // extension is still added.
    const bool hasExtension = dot != std::u16string::npos && (name == std::u16string::npos || dot > name);
    if (!hasExtension && ofn->lpstrDefExt && *ofn->lpstrDefExt) path += u"." + Text(ofn->lpstrDefExt);
    // nMaxFile includes the terminator. Testing before the copy leaves the caller's buffer
    // untouched on failure.
    if (path.size() + 1 > ofn->nMaxFile) {
        t_lastError = FNERR_BUFFERTOOSMALL;
        return FALSE;
    }
    path.copy(ofn->lpstrFile, path.size());
    ofn->lpstrFile[path.size()] = 0;
    const std::size_t slash = path.find_last_of(u"\\/");
    // For Z:\home\me\office.ksc the name starts at 11 and the extension at 18.
    ofn->nFileOffset = static_cast<WORD>(slash == std::u16string::npos ? 0 : slash + 1);
    const std::size_t extension = path.find_last_of(u'.');
    ofn->nFileExtension =
        static_cast<WORD>(extension == std::u16string::npos || extension < ofn->nFileOffset ? 0 : extension + 1);
    return TRUE;
}

DWORD CommDlgExtendedError() { return t_lastError; }

namespace test {

void QueueSaveFileAnswer(std::optional<std::u16string> path) {
    State& state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    state.answers.push_back(std::move(path));
}

std::vector<SaveFileRequest> TakeSaveFileRequests() {
    State& state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    std::vector<SaveFileRequest> taken;
    taken.swap(state.requests);
    state.answers.clear();
    return taken;
}

}  // namespace test

}  // namespace win
