// A program that stays until it is ended: a session program's copy for the tests that look for
// one running in a session.
#include <unistd.h>

int main() {
    for (;;) ::pause();
}
