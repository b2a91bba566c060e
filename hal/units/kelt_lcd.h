// KeltLCD: the two-line, sixteen-character status display.
#pragma once

#include <cstdint>
#include <vector>

#include "NUV_Interface.h"
#include "zol_device.h"

namespace KELT_HAL {

// The unit of device type DT_LCD (user index 0) of HWT_DRC0. The FPGA hands commands and
// characters to the display controller (each call waits until it has passed them on) and shows
// three texts of its own (time since power-on, BIOS POST code, temperature) while software does
// not write. ASCII text is translated into the display's character codes.
//
// Thread-safety: thread-safe within the process: every operation holds the handle's own lock for
// its whole sequence. The device's open mark keeps other processes out.
class KeltLCD : public NUV::iLCD, public ZolDevice {
public:
    // Reads the display type; throws "KeltLCD::InitASCIILUT(): Invalid DisplayTyp!" for an
    // unknown display, "KeltLCD::KeltLCD() Invalid device SubType/Index!" on a model without a
    // display, and the device handle's texts.
    KeltLCD(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType, unsigned hwIndex);
    ~KeltLCD() override;

    // Clears the display and enables the three auto texts.
    void Reset() override;
    void ConfigureAutoText(NUV::LCD::LCD_AUTO_TYPE type, bool enable) override;
    void ClearDisplay() override;
    // Writes length characters from (column, line); with wrap the text continues at the start of
    // the next line, without it the rest of a line is dropped; text beyond the last line is
    // dropped. length 0 does nothing. Characters outside 32-126 are shown as '?'.
    void WriteText(unsigned column, unsigned line, unsigned length, const unsigned char *text,
                   bool wrap) override;
    unsigned GetNumberOfLines() override;
    unsigned GetNumberOfCharactersPerLine() override;

    std::vector<uint8_t> m_CharacterTable;

private:
    void InitASCIILUT();
    void Control(uint32_t value);
    void Command(uint32_t command);
    void Character(uint8_t code);

    uint32_t lines_ = 0;
    uint32_t charactersPerLine_ = 0;
    uint32_t lineAddressStride_ = 0;
};

} // namespace KELT_HAL
