// A program that never uses the kit, started by a registry test's helper: reports "idle <pid>"
// and waits to be killed. It keeps whatever descriptors it was started with.
#include <unistd.h>

#include <cstdio>

int main() {
    std::printf("idle %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    for (;;)
        pause();
}
