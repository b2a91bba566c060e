// drive_output: switches on outputs 0 and 2 of the first digital output of the KELT5 controller.
#include <cstdio>

#include <NUV_Interface.h>

static int fail(const char *what) {
    char text[512];
    NUV::NUVSystem::GetLastErrorString(text[0], sizeof text);
    std::fprintf(stderr, "drive_output: %s: %s\n", what, text);
    return 1;
}

int main() {
    // CreateInstance(&system) would take the first base board in hardware-type order; name the
    // KELT5 (its first instance) instead.
    NUV::NUVSystem *system = nullptr;
    if (!NUV::NUVSystem::CreateInstance(&system, NUV::HWT_KELT5, 0))
        return fail("CreateInstance");

    NUV::DigitalOutput *output = nullptr;
    if (!system->OpenDevice(0, output))
        return fail("OpenDevice");
    if (!output->Set(0x05)) // bit n: output n
        return fail("Set");
    std::printf("outputs 0 and 2 are on\n");

    system->CloseDevice(output);
    NUV::NUVSystem::DeleteInstance(system);
    return 0;
}
