/*
 * Turns a dialog declaration into a DLGTEMPLATEEX byte image, and reads such images or the older
 * DLGTEMPLATE ones back into plain data. Writer appends fields to a growing buffer; Reader takes
 * them off in the same order behind a bounds check. Both directions must agree on the field order,
 * on when the font fields are present and on the DWORD alignment of the items. A failed read
 * leaves Reader failed for good, so the parser can read a run of fields and test ok once.
 */
#include "platform/resources/DialogTemplate.h"

#include <cstdint>
#include <cstring>

namespace win {
namespace {

class Writer {
public:
    std::vector<BYTE> bytes;
    void Word(WORD v) { Put(&v, sizeof v); }
    void Dword(DWORD v) { Put(&v, sizeof v); }
    void Short(short v) { Put(&v, sizeof v); }
    void Byte(BYTE v) { bytes.push_back(v); }
    // A null string is written like an empty one, as the terminating zero word alone.
    void String(LPCWSTR s) {
        if (s)
            for (; *s; ++s) Word(static_cast<WORD>(*s));
        Word(0);
    }
    // A name, an ordinal (0xFFFF then the value), or nothing (a single 0).
    void NameOrId(LPCWSTR name, WORD id, bool useId) {
        if (useId) {
            Word(0xFFFF);
            Word(id);
        } else {
            String(name);
        }
    }
    void AlignDword() {
        while (bytes.size() % 4) bytes.push_back(0);
    }

private:
    void Put(const void* p, std::size_t n) {
        const BYTE* b = static_cast<const BYTE*>(p);
        // Bytes go in as the host holds them, which gives the little-endian layout of Windows on a
        // little-endian host.
        bytes.insert(bytes.end(), b, b + n);
    }
};

class Reader {
public:
    Reader(const BYTE* base, std::size_t size) : m_base(base), m_size(size) {}
    bool ok = true;
    template <typename T>
    T Get() {
        T v{};
        // A read past the end yields zero and leaves the position where it was.
        if (!Need(sizeof v)) return v;
        std::memcpy(&v, m_base + m_at, sizeof v);
        m_at += sizeof v;
        return v;
    }
    std::u16string String() {
        std::u16string s;
        for (;;) {
            WORD c = Get<WORD>();
            // Testing ok as well as the terminator ends the loop when the image stops inside a
            // string.
            if (!ok || c == 0) return s;
            s += static_cast<char16_t>(c);
        }
    }
    NameOrOrdinal NameOrId() {
        NameOrOrdinal n;
        if (!Need(2)) return n;
        WORD first;
        // The first word is only peeked at: unless it is 0xFFFF it is already the first character,
        // or the terminator of an empty name, and String() must read it again.
        std::memcpy(&first, m_base + m_at, 2);
        if (first == 0xFFFF) {
            m_at += 2;
            n.isOrdinal = true;
            n.ordinal = Get<WORD>();
        } else {
            n.name = String();
        }
        return n;
    }
    void Bytes(std::size_t count, std::vector<BYTE>& out) {
        if (!Need(count)) return;
        out.assign(m_base + m_at, m_base + m_at + count);
        m_at += count;
    }
    void AlignDword() {
        // Templates start on a DWORD boundary, so the offset's alignment is the address's.
        std::size_t pad = (4 - m_at % 4) % 4;
        if (pad > m_size - m_at) {
            ok = false;
            return;
        }
        m_at += pad;
    }

private:
    bool Need(std::size_t n) {
        // m_at never exceeds m_size, so the subtraction cannot wrap, whereas m_at + n could when
        // the size is SIZE_MAX.
        if (!ok || n > m_size - m_at) ok = false;
        return ok;
    }
    const BYTE* m_base;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// DS_SHELLFONT contains the DS_SETFONT bit, so it brings the font fields too.
bool HasFont(DWORD style) { return (style & DS_SETFONT) != 0; }

}  // namespace

std::vector<BYTE> BuildDialogTemplate(const DialogDecl& d) {
    Writer w;
    w.Word(1);        // dlgVer
    w.Word(0xFFFF);   // signature
    w.Dword(d.helpId);
    w.Dword(d.exStyle);
    w.Dword(d.style);
    w.Word(static_cast<WORD>(d.items.size()));
    w.Short(d.x);
    w.Short(d.y);
    w.Short(d.cx);
    w.Short(d.cy);
    w.NameOrId(nullptr, d.menuId, d.menuId != 0);
    w.NameOrId(d.className, 0, false);
    w.String(d.caption);
    if (HasFont(d.style)) {
        w.Word(d.pointSize);
        w.Word(d.weight);
        w.Byte(d.italic);
        w.Byte(d.charSet);
        w.String(d.face);
    }
    for (const DialogItemDecl& item : d.items) {
        w.AlignDword();
        w.Dword(item.helpId);
        w.Dword(item.exStyle);
        w.Dword(item.style);
        w.Short(item.x);
        w.Short(item.y);
        w.Short(item.cx);
        w.Short(item.cy);
        w.Dword(item.id);
        // A class name wins over classAtom, but for the text a nonzero textId wins over the
        // string.
        w.NameOrId(item.className, item.classAtom, item.className == nullptr);
        w.NameOrId(item.text, item.textId, item.textId != 0);
        w.Word(static_cast<WORD>(item.creationData.size()));
        w.bytes.insert(w.bytes.end(), item.creationData.begin(), item.creationData.end());
    }
    // A member of a local is not moved implicitly, so without std::move the whole image would be
    // copied.
    return std::move(w.bytes);
}

bool ParseDialogTemplate(const void* data, std::size_t size, DialogTemplateData& out) {
    if (!data) return false;
    out = DialogTemplateData{};
    Reader r(static_cast<const BYTE*>(data), size);
    WORD version = r.Get<WORD>();
    WORD signature = r.Get<WORD>();
    if (!r.ok) return false;
    out.extended = version == 1 && signature == 0xFFFF;
    WORD count = 0;
    if (out.extended) {
        out.helpId = r.Get<DWORD>();
        out.exStyle = r.Get<DWORD>();
        out.style = r.Get<DWORD>();
    } else {
        // An old image starts with its style, already read as two words: 0x0040 and 0x10C8 make
        // 0x10C80040.
        out.style = static_cast<DWORD>(version) | (static_cast<DWORD>(signature) << 16);
        out.exStyle = r.Get<DWORD>();
    }
    count = r.Get<WORD>();
    out.x = r.Get<short>();
    out.y = r.Get<short>();
    out.cx = r.Get<short>();
    out.cy = r.Get<short>();
    out.menu = r.NameOrId();
    out.windowClass = r.NameOrId();
    out.caption = r.String();
    if (HasFont(out.style)) {
        out.pointSize = r.Get<WORD>();
        if (out.extended) {
            out.weight = r.Get<WORD>();
            out.italic = r.Get<BYTE>();
            out.charSet = r.Get<BYTE>();
        }
        out.face = r.String();
    }
    // The count comes from the image, so the loop also stops at the first failed read.
    for (WORD i = 0; i < count && r.ok; ++i) {
        r.AlignDword();
        DialogItem item;
        if (out.extended) {
            item.helpId = r.Get<DWORD>();
            item.exStyle = r.Get<DWORD>();
            item.style = r.Get<DWORD>();
        } else {
            item.style = r.Get<DWORD>();
            item.exStyle = r.Get<DWORD>();
        }
        item.x = r.Get<short>();
        item.y = r.Get<short>();
        item.cx = r.Get<short>();
        item.cy = r.Get<short>();
        // Old items hold a 16-bit id, extended ones a 32-bit id.
        item.id = out.extended ? r.Get<DWORD>() : r.Get<WORD>();
        item.windowClass = r.NameOrId();
        item.text = r.NameOrId();
        // In an old image a stored 4 leaves 2 bytes to read, and a stored 0 stays 0.
        WORD extra = r.Get<WORD>();
        // The old layout counts the size word itself in its creation data.
        if (!out.extended && extra >= 2) extra = static_cast<WORD>(extra - 2);
        r.Bytes(extra, item.creationData);
        out.items.push_back(std::move(item));
    }
    return r.ok;
}

}  // namespace win
