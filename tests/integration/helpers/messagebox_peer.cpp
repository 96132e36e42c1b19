// A program that shows message boxes, as the system's programs do: each argument triple is a
// caption, a text and a type (decimal). It prints each answer and the last error on a line.
#include "platform/rt/WinError.h"
#include "platform/text/Text.h"
#include "platform/ui/dialogs/MessageBox.h"

#include <cstdio>
#include <cstdlib>

using namespace win;

int main(int argc, char** argv) {
    if (argc < 4 || (argc - 1) % 3) return 3;
    for (int i = 1; i + 2 < argc; i += 3) {
        const std::u16string caption = Utf8ToUtf16(argv[i]), text = Utf8ToUtf16(argv[i + 1]);
        SetLastError(0);
        const int answer = MessageBoxW(nullptr, text.c_str(), caption.c_str(), static_cast<UINT>(std::atoi(argv[i + 2])));
        std::printf("answer %d error %u\n", answer, static_cast<unsigned>(GetLastError()));
        std::fflush(stdout);
    }
    return 0;
}
