// The setup programs' stand-in: loads an installer action library by path and calls its exports
// with 8-bit texts from the command line, one call after the other on one load, printing each
// result.
//
//   kes_setup_host LIBRARY EXPORT [ARG...] [-- EXPORT [ARG...]]...
//
// LIBRARY is a Windows path or an absolute Linux path. Each call prints "EXPORT: RESULT": "true"
// or "false", a number, the text GetStringConfig filled in (its buffer size is an optional
// fourth argument, 1024 bytes by default), or "done" for an action without a result. The exit
// code is 0 when every call was made, 1 when the library or an export is missing, 2 for a
// usage error.
#include "platform/file/Path.h"
#include "platform/rt/Module.h"
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace win;

namespace {

using Text = const char*;

enum class Shape { Texts, Bool, Int, String, LogKind, TextsAndNumber };

struct Export {
    const char* name;
    Shape shape;
    int texts;  // how many text arguments come first
};

const Export kExports[] = {
    {"ConfigureKestrovaAgent", Shape::Texts, 2},
    {"ConfigureKestrovaConnect", Shape::Texts, 3},
    {"GetBoolConfig", Shape::Bool, 2},
    {"GetIntConfig", Shape::Int, 2},
    {"GetStringConfig", Shape::String, 2},
    {"InitializeLog", Shape::LogKind, 1},
    {"IsBrokerAddressSpecified", Shape::Bool, 2},
    {"RegisterAgent", Shape::Bool, 1},
    {"RegisterKestrovaUpdate", Shape::Bool, 1},
    {"RemoveUserinitValue", Shape::Texts, 1},
    {"UnloadFromFirewall", Shape::Texts, 2},
    {"UnregisterAgent", Shape::Bool, 0},
    {"UnregisterKestrovaUpdate", Shape::Bool, 0},
    {"WriteBoolConfig", Shape::TextsAndNumber, 2},
    {"WriteIntConfig", Shape::TextsAndNumber, 2},
    {"WriteStringConfig", Shape::Texts, 3},
};

int Usage() {
    std::fprintf(stderr, "usage: kes_setup_host LIBRARY EXPORT [ARG...] [-- EXPORT [ARG...]]...\n");
    return 2;
}

Text Arg(const std::vector<std::string>& args, std::size_t i) { return i < args.size() ? args[i].c_str() : ""; }

// One call; false when the export is missing.
bool Call(HMODULE module, const Export& e, const std::vector<std::string>& args) {
    FARPROC proc = GetProcAddress(module, e.name);
    if (!proc) {
        std::printf("%s: missing (error %u)\n", e.name, GetLastError());
        return false;
    }
    const Text a = Arg(args, 0), b = Arg(args, 1), c = Arg(args, 2);
    switch (e.shape) {
    case Shape::Texts:
        if (e.texts == 1) ProcCast<void (*)(Text)>(proc)(a);
        if (e.texts == 2) ProcCast<void (*)(Text, Text)>(proc)(a, b);
        if (e.texts == 3) ProcCast<void (*)(Text, Text, Text)>(proc)(a, b, c);
        std::printf("%s: done\n", e.name);
        break;
    case Shape::Bool: {
        bool result = false;
        if (e.texts == 0) result = ProcCast<bool (*)()>(proc)();
        if (e.texts == 1) result = ProcCast<bool (*)(Text)>(proc)(a);
        if (e.texts == 2) result = ProcCast<bool (*)(Text, Text)>(proc)(a, b);
        std::printf("%s: %s\n", e.name, result ? "true" : "false");
        break;
    }
    case Shape::Int:
        std::printf("%s: %d\n", e.name, ProcCast<std::int32_t (*)(Text, Text)>(proc)(a, b));
        break;
    case Shape::String: {
        const DWORD size = args.size() > 2 ? static_cast<DWORD>(std::strtoul(c, nullptr, 0)) : 1024;
        std::vector<char> buffer(size + 1, 0);
        ProcCast<void (*)(Text, Text, char*, DWORD)>(proc)(a, b, buffer.data(), size);
        std::printf("%s: %s\n", e.name, buffer.data());
        break;
    }
    case Shape::LogKind:
        ProcCast<void (*)(std::int32_t, Text)>(proc)(static_cast<std::int32_t>(std::strtol(a, nullptr, 0)), b);
        std::printf("%s: done\n", e.name);
        break;
    case Shape::TextsAndNumber:
        ProcCast<void (*)(Text, Text, std::int32_t)>(proc)(a, b, static_cast<std::int32_t>(std::strtol(c, nullptr, 0)));
        std::printf("%s: done\n", e.name);
        break;
    }
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    std::string library = argv[1];
    const std::u16string path = library[0] == '/' ? ToWindowsPath(library) : Utf8ToUtf16(library);
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) {
        std::fprintf(stderr, "kes_setup_host: cannot load %s (error %u)\n", library.c_str(), GetLastError());
        return 1;
    }
    int status = 0;
    for (int i = 2; i < argc && status == 0;) {
        const char* name = argv[i++];
        std::vector<std::string> args;
        while (i < argc && std::strcmp(argv[i], "--") != 0) args.push_back(argv[i++]);
        if (i < argc) ++i;  // the "--" between calls
        const Export* found = nullptr;
        for (const Export& e : kExports)
            if (std::strcmp(e.name, name) == 0) found = &e;
        if (!found) {
            std::fprintf(stderr, "kes_setup_host: no export %s in this library's list\n", name);
            status = 2;
        } else if (!Call(module, *found, args)) {
            status = 1;
        }
    }
    FreeLibrary(module);
    return status;
}
