// The animation control: the frames of an AVI clip (a resource of type "AVI" or a file), played
// on a timer at the clip's rate, or held on one frame. Uncompressed frames only (8 bits with a
// palette, 24 or 32 bits), as the clips of our programs are made; others are refused at ACM_OPEN.
#include "platform/file/Path.h"
#include "platform/gdi/Gdi.h"
#include "platform/resources/DataResource.h"
#include "platform/ui/controls/CommCtrl.h"
#include "platform/ui/controls/CommonControlClasses.h"
#include "platform/ui/controls/ControlState.h"
#include "platform/ui/window/Message.h"
#include "platform/ui/window/Paint.h"
#include "platform/ui/window/Window.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace win::ui_detail {

namespace {

// Shared by SetTimer, KillTimer and the WM_TIMER check, so a timer with another id on the same
// window does not advance the clip.
constexpr UINT_PTR kFrameTimer = 1;

struct Clip {
    int width = 0, height = 0;
    UINT microsecondsPerFrame = 100000;
    // The pixel at column x of row y is at index y * width + x.
    std::vector<std::vector<std::uint32_t>> frames;   // top-down 0x00RRGGBB pixels
};

struct AnimateState {
    HFONT font = nullptr;   // unused; kept for the shared state helpers
    Clip clip;
    bool open = false;
    int frame = 0;
    // Both ends are inclusive frame indexes, checked against the clip when ACM_PLAY sets them.
    int from = 0, to = 0;
    int repeat = 0;         // plays left, -1 without end
    bool playing = false;
};

using Kept = ControlState<AnimateState>;

DWORD StyleOf(HWND w) { return static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE)); }

// Reads a little-endian value at any alignment. The last byte is widened to unsigned first,
// because 0x80 or more shifted by 24 would not fit an int.
std::uint32_t U32(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24); }
bool Tag(const BYTE* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

// Filled from a "strf" chunk and used for the frames that follow it. While bits is 0 no format has
// been read.
struct Format {
    int width = 0, height = 0, bits = 0;
    bool bottomUp = true;
    std::vector<std::uint32_t> palette;
};

// Turns one stored frame into top-down pixels. Data shorter than the rows need gives false and
// leaves out untouched; surplus bytes are ignored.
bool DecodeFrame(const Format& f, const BYTE* data, std::size_t size, std::vector<std::uint32_t>& out) {
    // Rows are padded to whole 32-bit units: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 * 4
    // = 16 bytes for 15 bytes of colour.
    const std::size_t stride = (static_cast<std::size_t>(f.width) * f.bits + 31) / 32 * 4;
    if (size < stride * static_cast<std::size_t>(f.height)) return false;
    out.assign(static_cast<std::size_t>(f.width) * f.height, 0);
    for (int y = 0; y < f.height; ++y) {
        // In a bottom-up frame the last stored row is the top one, so output row 0 reads row
        // height - 1.
        const BYTE* row = data + stride * static_cast<std::size_t>(f.bottomUp ? f.height - 1 - y : y);
        for (int x = 0; x < f.width; ++x) {
            std::uint32_t pixel = 0;
            if (f.bits == 8) {
                const BYTE index = row[x];
                // An index beyond the palette gives black.
                pixel = index < f.palette.size() ? f.palette[index] : 0;
            } else {
                // Pixels are stored blue, green, red; with 32 bits the fourth byte is skipped.
                const BYTE* p = row + static_cast<std::size_t>(x) * (f.bits / 8);
                pixel = (static_cast<std::uint32_t>(p[2]) << 16) | (p[1] << 8) | p[0];
            }
            out[static_cast<std::size_t>(y) * f.width + x] = pixel;
        }
    }
    return true;
}

// Walks the chunks of one list body.
bool Walk(const BYTE* p, std::size_t size, Clip& clip, Format& format) {
    std::size_t at = 0;
    // A chunk starts with a four-byte tag and a four-byte length. A tail too short for that header
    // ends the walk without an error.
    while (at + 8 <= size) {
        const BYTE* id = p + at;
        const std::uint32_t length = U32(p + at + 4);
        // The loop condition keeps this subtraction from wrapping. A chunk that claims more than
        // its list still holds makes the whole clip fail.
        if (length > size - at - 8) return false;
        const BYTE* body = p + at + 8;
        if (Tag(id, "LIST") && length >= 4) {
            // The first four bytes of a list are its kind, which is skipped. Nested lists fill the
            // same clip and format, so a format read in one list still holds for frames in a later
            // one.
            if (!Walk(body + 4, length - 4, clip, format)) return false;
        } else if (Tag(id, "avih") && length >= 40) {
            clip.microsecondsPerFrame = U32(body);
        } else if (Tag(id, "strf") && length >= 40) {
            format.width = static_cast<int>(U32(body + 4));
            // The sign gives the row order: 4 means four rows stored bottom-up, -4 four rows
            // stored top-down.
            const auto height = static_cast<std::int32_t>(U32(body + 8));
            format.bottomUp = height > 0;
            format.height = height < 0 ? -height : height;
            format.bits = body[14] | (body[15] << 8);
            const std::uint32_t compression = U32(body + 16);
            if (compression != 0 || (format.bits != 8 && format.bits != 24 && format.bits != 32)) return false;
            if (format.width <= 0 || format.height <= 0 || format.width > 4096 || format.height > 4096) return false;
            std::uint32_t colours = U32(body + 32);
            // Zero stands for the full palette of 256 entries.
            if (format.bits == 8 && colours == 0) colours = 256;
            const std::uint32_t header = U32(body);
            for (std::uint32_t i = 0; format.bits == 8 && i < colours && header + i * 4 + 4 <= length; ++i) {
                const BYTE* q = body + header + i * 4;
                format.palette.push_back((static_cast<std::uint32_t>(q[2]) << 16) | (q[1] << 8) | q[0]);
            }
            clip.width = format.width;
            clip.height = format.height;
        } else if ((id[2] == 'd' && (id[3] == 'b' || id[3] == 'c')) && format.bits != 0) {
            // Only the "db" or "dc" ending is looked at, not the two characters before it. Frame
            // chunks met before any format are passed over, while one with too little data fails
            // the clip.
            std::vector<std::uint32_t> pixels;
            if (!DecodeFrame(format, body, length, pixels)) return false;
            clip.frames.push_back(std::move(pixels));
        }
        // Chunks start on even offsets: a body of 5 bytes advances by 8 + 5 + 1 = 14.
        at += 8 + length + (length & 1);
    }
    return true;
}

bool ParseAvi(const BYTE* data, std::size_t size, Clip& clip) {
    if (size < 12 || !Tag(data, "RIFF") || !Tag(data + 8, "AVI ")) return false;
    // The stated length counts from byte 8. Taking the smaller of it and the bytes really there
    // keeps the walk inside a file that was cut short.
    const std::size_t length = std::min<std::size_t>(U32(data + 4), size - 8);
    Format format;
    // The clip is reset before the walk, so a failed parse may leave it partly filled; callers go
    // by the result.
    clip = {};
    if (length < 4 || !Walk(data + 12, length - 4, clip, format)) return false;
    if (clip.microsecondsPerFrame == 0) clip.microsecondsPerFrame = 100000;
    return !clip.frames.empty();
}

// A numeric id, or any name given with a module, is looked up as an "AVI" resource. Only a string
// name with a null module is opened as a file.
bool Load(HINSTANCE module, LPCWSTR name, Clip& clip) {
    if (IS_INTRESOURCE(name) || module != nullptr) {
        HRSRC found = FindResourceW(module, name, u"AVI");
        if (found == nullptr) return false;
        const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
        return bytes != nullptr && ParseAvi(bytes, SizeofResource(module, found), clip);
    }
    std::ifstream in(ToLinuxPath(name), std::ios::binary);
    if (!in) return false;
    const std::vector<BYTE> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return ParseAvi(bytes.data(), bytes.size(), clip);
}

// Sent, not posted, so the parent's handler has run by the time this returns.
void Notify(HWND w, WORD code) {
    if (HWND parent = GetParent(w))
        SendMessageW(parent, WM_COMMAND, static_cast<WPARAM>(MAKELONG(GetWindowLongPtrW(w, GWLP_ID), code)),
                     reinterpret_cast<LPARAM>(w));
}

// Does nothing unless a clip is playing, so each play ends with one ACN_STOP at most. The flag
// falls before the parent is told, so ACM_ISPLAYING asked from its handler already answers FALSE.
void Stop(HWND w, AnimateState& s) {
    if (!s.playing) return;
    s.playing = false;
    KillTimer(w, kFrameTimer);
    Notify(w, ACN_STOP);
}

void Paint(HWND w, HDC dc, const AnimateState& s) {
    RECT r{};
    GetClientRect(w, &r);
    // The parent may give the background, as it does for statics.
    HBRUSH brush = GetSysColorBrush(COLOR_BTNFACE);
    if (HWND parent = GetParent(w)) {
        const auto given = reinterpret_cast<HBRUSH>(
            SendMessageW(parent, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(w)));
        if (given != nullptr) brush = given;
    }
    // The whole client area is filled here because WM_ERASEBKGND leaves it alone.
    FillRect(dc, &r, brush);
    if (!s.open || s.frame < 0 || s.frame >= static_cast<int>(s.clip.frames.size())) return;
    const auto& pixels = s.clip.frames[static_cast<std::size_t>(s.frame)];
    // A 4-pixel clip in a 40-pixel control starts at 18. A clip larger than the control gets a
    // negative offset and loses about as much on either side.
    const int x = (StyleOf(w) & ACS_CENTER) ? (r.right - s.clip.width) / 2 : 0;
    const int y = (StyleOf(w) & ACS_CENTER) ? (r.bottom - s.clip.height) / 2 : 0;
    // Transparent: the first pixel's colour lets the background through.
    const bool transparent = (StyleOf(w) & ACS_TRANSPARENT) != 0;
    // The key comes from the top left pixel of the first frame and serves for all frames,
    // whichever one is shown.
    const std::uint32_t key = s.clip.frames.front().front();
    for (int row = 0; row < s.clip.height; ++row)
        for (int col = 0; col < s.clip.width; ++col) {
            const std::uint32_t p = pixels[static_cast<std::size_t>(row) * s.clip.width + col];
            if (transparent && p == key) continue;
            // COLORREF has red in its low byte, the stored pixel has blue there, so the channels
            // are repacked.
            SetPixel(dc, x + col, y + row, RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF));
        }
}

}  // namespace

LRESULT AnimateProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    AnimateState* s = Kept::Of(w);
    switch (message) {
    case WM_NCCREATE:
        Kept::Make(w);
        break;
    case WM_NCDESTROY:
        Kept::Free(w, s);
        break;
    case WM_DESTROY:
        // Destruction ends the timer directly rather than through Stop, so the parent gets no
        // ACN_STOP.
        if (s && s->playing) KillTimer(w, kFrameTimer);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps{};
        HDC dc = BeginPaint(w, &ps);
        if (s) Paint(w, dc, *s);
        EndPaint(w, &ps);
        return 0;
    }
    case ACM_OPENW: {
        if (!s) return FALSE;
        // Stopping comes first, so no timer runs on while the clip is replaced.
        Stop(w, *s);
        s->open = false;
        s->clip = {};
        s->frame = 0;
        const auto name = reinterpret_cast<LPCWSTR>(lParam);
        // A null name just closes the current clip, and the answer is TRUE.
        if (name != nullptr) {
            s->open = Load(reinterpret_cast<HINSTANCE>(wParam), name, s->clip);
            // Without ACS_CENTER the control takes the size of the clip; with it the control keeps
            // its own size and Paint centres the frames.
            if (s->open && !(StyleOf(w) & ACS_CENTER))
                SetWindowPos(w, nullptr, 0, 0, s->clip.width, s->clip.height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        InvalidateRect(w, nullptr, TRUE);
        if (s->open && (StyleOf(w) & ACS_AUTOPLAY)) SendMessageW(w, ACM_PLAY, static_cast<WPARAM>(-1), MAKELONG(0, 0xFFFF));
        return s->open || name == nullptr ? TRUE : FALSE;
    }
    case ACM_PLAY: {
        if (!s || !s->open) return FALSE;
        const int last = static_cast<int>(s->clip.frames.size()) - 1;
        // The low word is the first frame, the high word the last, and 0xFFFF there means the end
        // of the clip: with three frames, MAKELONG(0, 0xFFFF) plays 0 to 2.
        const int from = static_cast<int>(LOWORD(lParam)), to = LOWORD(lParam >> 16) == 0xFFFF ? last : HIWORD(lParam);
        // Checked before Stop, so a refused range leaves a running play undisturbed.
        if (from > last || to > last || from > to) return FALSE;
        Stop(w, *s);
        s->from = from;
        s->to = to;
        s->frame = from;
        // Narrowing to 32 bits first turns a WPARAM of -1 into the int -1, which plays without
        // end.
        s->repeat = static_cast<int>(static_cast<UINT>(wParam));
        InvalidateRect(w, nullptr, FALSE);
        // One frame shown once is a seek: nothing plays.
        if (from == to && s->repeat == 1) return TRUE;
        // Zero plays also only move to the first frame of the range.
        if (s->repeat == 0) return TRUE;
        s->playing = true;
        Notify(w, ACN_START);
        // The timer counts milliseconds: 50000 microseconds become 50. Anything under 1000 would
        // become 0 and is raised to 1.
        SetTimer(w, kFrameTimer, std::max<UINT>(1, s->clip.microsecondsPerFrame / 1000), nullptr);
        return TRUE;
    }
    case ACM_STOP:
        if (s) Stop(w, *s);
        return TRUE;
    case ACM_ISPLAYING:
        return s && s->playing ? TRUE : FALSE;
    case WM_TIMER:
        if (s && s->playing && wParam == kFrameTimer) {
            // One play of frames 0 to 1 takes two ticks: the first moves to frame 1, the second
            // brings repeat to 0 and stops, leaving frame 1 on show. A negative repeat is not
            // counted down, so it goes back to from each time.
            if (s->frame < s->to) {
                ++s->frame;
            } else if (s->repeat < 0 || --s->repeat > 0) {
                s->frame = s->from;
            } else {
                Stop(w, *s);
            }
            InvalidateRect(w, nullptr, FALSE);
        }
        return 0;
    default:
        break;
    }
    return DefWindowProcW(w, message, wParam, lParam);
}

}  // namespace win::ui_detail
