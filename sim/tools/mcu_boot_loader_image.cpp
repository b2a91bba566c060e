// Writes the virtual microcontroller's boot loader image to the file named by its argument.
#include <cstdio>

#include "i2c/mcu_boot_loader_image.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mcu_boot_loader_image FILE\n");
        return 2;
    }
    const std::vector<uint8_t> image = keltsim::i2c::mcu_boot_loader_image();
    std::FILE *file = std::fopen(argv[1], "wb");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(image.data(), 1, image.size(), file) == image.size();
    if (std::fclose(file) != 0 || !written) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
