/*
 * Answers the Save As and Open boxes, either from a queue or from a real dialog. Both entry points
 * go through RunFileDialog, which checks the caller's structure, logs the request and takes a
 * queued answer or the path chosen in the window. A path from either source goes back through
 * Answer, which fills the caller's buffer and offsets. The queues and logs are process-wide behind
 * one mutex, kept apart for save and open, while the error code belongs to the calling thread.
 */
#include "platform/ui/dialogs/CommDlg.h"

#include "platform/ui/dialogs/FileDialog.h"

#include <deque>
#include <mutex>

namespace win {

namespace {

struct State {
    std::mutex lock;
    std::deque<std::optional<std::u16string>> answers;
    std::vector<test::SaveFileRequest> requests;
    std::deque<std::optional<std::u16string>> openAnswers;
    std::vector<test::SaveFileRequest> openRequests;
};

State& TheState() {
    static State state;
    return state;
}

thread_local DWORD t_lastError = 0;

std::u16string Text(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

// Records the request and takes the queued answer of its kind, if any.
std::optional<std::optional<std::u16string>> Record(LPOPENFILENAMEW ofn, bool save) {
    test::SaveFileRequest request;
    request.owner = ofn->hwndOwner;
    // Each step skips one text and its terminator and stops at an empty text, so u"A\0*.*\0\0"
    // gives two entries.
    for (LPCWSTR p = ofn->lpstrFilter; p && *p; p += std::char_traits<char16_t>::length(p) + 1)
        request.filter.emplace_back(p);
    request.filterIndex = ofn->nFilterIndex;
    request.initialFile = Text(ofn->lpstrFile);
    request.initialDir = Text(ofn->lpstrInitialDir);
    request.title = Text(ofn->lpstrTitle);
    request.defaultExtension = Text(ofn->lpstrDefExt);
    request.flags = ofn->Flags;
    request.flagsEx = ofn->FlagsEx;
    request.maxFile = ofn->nMaxFile;
    State& state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    (save ? state.requests : state.openRequests).push_back(request);
    auto& answers = save ? state.answers : state.openAnswers;
    // The outer nullopt means nothing was queued, so a window is shown; an inner nullopt is a
    // queued cancel.
    if (answers.empty()) return std::nullopt;
    std::optional<std::u16string> answer = std::move(answers.front());
    answers.pop_front();
    return answer;
}

BOOL Answer(LPOPENFILENAMEW ofn, std::u16string path) {
    // The terminator counts: a path of 7 characters needs nMaxFile 8. A refused path leaves the
    // buffer and offsets as they were.
    if (path.size() + 1 > ofn->nMaxFile) {
        t_lastError = FNERR_BUFFERTOOSMALL;
        return FALSE;
    }
    path.copy(ofn->lpstrFile, path.size());
    ofn->lpstrFile[path.size()] = 0;
    // For C:\Out\b.ksc the last separator is at 6 and the dot at 8, giving offsets 7 and 9. In
    // C:\a.b\c the dot belongs to a folder, so the extension offset is 0.
    const std::size_t slash = path.find_last_of(u"\\/");
    ofn->nFileOffset = static_cast<WORD>(slash == std::u16string::npos ? 0 : slash + 1);
    const std::size_t extension = path.find_last_of(u'.');
    ofn->nFileExtension =
        static_cast<WORD>(extension == std::u16string::npos || extension < ofn->nFileOffset ? 0 : extension + 1);
    return TRUE;
}

BOOL RunFileDialog(LPOPENFILENAMEW ofn, bool save) {
    // Cleared on every call, so that a cancel reads as 0 and not as an earlier box's error.
    t_lastError = 0;
    if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) {
        t_lastError = 0x0002;  // CDERR_INITIALIZATION
        return FALSE;
    }
    std::optional<std::u16string> answer;
    if (auto queued = Record(ofn, save)) {
        answer = std::move(*queued);
        if (answer && save) *answer = detail::WithDefaultExtension(*answer, ofn->lpstrDefExt);
    } else {
        answer = detail::ShowFileDialog(ofn, save);
    }
    if (!answer) return FALSE;
    return Answer(ofn, std::move(*answer));
}

}  // namespace

BOOL GetSaveFileNameW(LPOPENFILENAMEW ofn) { return RunFileDialog(ofn, true); }

BOOL GetOpenFileNameW(LPOPENFILENAMEW ofn) { return RunFileDialog(ofn, false); }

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
    // Leftover answers go too, or they would answer a later box.
    state.answers.clear();
    return taken;
}

void QueueOpenFileAnswer(std::optional<std::u16string> path) {
    State& state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    state.openAnswers.push_back(std::move(path));
}

std::vector<SaveFileRequest> TakeOpenFileRequests() {
    State& state = TheState();
    std::lock_guard<std::mutex> hold(state.lock);
    std::vector<SaveFileRequest> taken;
    taken.swap(state.openRequests);
    state.openAnswers.clear();
    return taken;
}

}  // namespace test

}  // namespace win
