// A program started in a user's session: it reports who it runs as, its session and its home
// folder in <home>/session-probe.txt, written whole (renamed into place).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main() {
    const char* home = std::getenv("HOME");
    const char* session = std::getenv("KESTROVA_SESSION_ID");
    if (!home) return 2;
    const std::string report = std::string(home) + "/session-probe.txt";
    const std::string temp = report + ".new";
    std::FILE* f = std::fopen(temp.c_str(), "w");
    if (!f) return 3;
    std::fprintf(f, "uid=%u\nsession=%s\nhome=%s\n", static_cast<unsigned>(::getuid()), session ? session : "", home);
    if (std::fclose(f) != 0) return 4;
    return std::rename(temp.c_str(), report.c_str()) == 0 ? 0 : 5;
}
