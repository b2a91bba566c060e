// Register behaviour of the status display.
#include "status_display_model.h"

#include "fpga.h"
#include "machine_state.h"

namespace keltsim::status_display {

namespace {

constexpr uint32_t kExact = 0xFFFFFFFF;
constexpr uint32_t kControl = 0x20000000;
constexpr uint32_t kCommand = 0x21000000;
constexpr uint32_t kData = 0x22000000;
constexpr uint32_t kTypeSelect = 0x400;
constexpr uint32_t kDisplayType = 1;

constexpr uint32_t kAccessBegins = 0x100;
constexpr uint32_t kAccessEnds = 0x200;
constexpr uint32_t kClear = 0x02;
constexpr unsigned kAutoTexts = 3;

constexpr uint32_t kCommandClear = 0x01;
constexpr uint32_t kCommandSetAddress = 0x80;
// Eighty cells (two lines of forty); the cursor and data writes wrap at this count.
constexpr unsigned kAddresses = kLines * kLineAddresses;
constexpr uint8_t kBlank = 0x20;

// State under the control register at selects no request uses.
constexpr uint32_t kPrivate = 0x5A000000;
constexpr uint32_t kFCursor = kPrivate;
constexpr uint32_t kFAccess = kPrivate + 1;
constexpr uint32_t kFAutoTexts = kPrivate + 2;
// A cell holding 0 has never been written, so the mark bit lets a written code 0x00 be told apart
// from an untouched cell.
constexpr uint32_t kFMemory = kPrivate + 0x100; // + address: the code (+ 0x100 once written)
constexpr uint32_t kWrittenMark = 0x100;

// Glyphs of the display's character set that differ from ASCII.
struct Glyph {
    uint8_t code;
    char shown;
};
constexpr Glyph kGlyphs[] = {{0xA2, '$'}, {0xA0, '@'}, {0xFA, '['}, {0xFB, '\\'},
                             {0xFC, ']'}, {0x1D, '^'}, {0xC4, '_'}, {0xFD, '{'},
                             {0xFE, '|'}, {0xFF, '}'}, {0xCE, '~'}};

// An unwritten cell reads as a blank (0x20); a written one gives the low eight bits of its stored
// word, the mark dropped.
uint8_t code_at(const MachineState *s, int board, unsigned address) {
    const uint32_t v = register_value(s, board, kControl, kFMemory + address);
    return (v & kWrittenMark) ? static_cast<uint8_t>(v) : kBlank;
}

// Each cell is stored with the written mark and a blank, and the write position returns to address
// 0.
void clear(MachineState *s, int board) {
    for (unsigned i = 0; i < kAddresses; ++i)
        store_register(s, board, kControl, kFMemory + i, kWrittenMark | kBlank);
    store_register(s, board, kControl, kFCursor, 0);
}

// Begin is applied before end, so a word with both 0x300 set leaves software access closed.
bool control_write(Access &a) {
    if (a.value & kAccessBegins)
        store_register(a.state, a.board, kControl, kFAccess, 1);
    if (a.value & kAccessEnds)
        store_register(a.state, a.board, kControl, kFAccess, 0);
    if (a.value & kClear)
        clear(a.state, a.board);
    uint32_t autos = register_value(a.state, a.board, kControl, kFAutoTexts);
    // For text t, bit 2t+2 enables and bit 2t+3 disables; disabling is applied second, so setting
    // both bits disables. For example, 0x14 sets bits 2 and 4, which enables texts 0 and 1.
    for (unsigned t = 0; t < kAutoTexts; ++t) {
        if (a.value & (1u << (2 * t + 2)))
            autos |= 1u << t;
        if (a.value & (1u << (2 * t + 3)))
            autos &= ~(1u << t);
    }
    store_register(a.state, a.board, kControl, kFAutoTexts, autos);
    return false;
}

// Select 0x400 with nothing stored answers type 1; any other select, or a stored nonzero type,
// answers the stored word.
ReadAnswer control_read(Access &a, uint32_t *value) {
    // A type stored by a test stands for another display.
    const uint32_t stored = register_value(a.state, a.board, a.address, a.select);
    *value = a.select == kTypeSelect && stored == 0 ? kDisplayType : stored;
    return ReadAnswer::Value;
}

ReadAnswer command_read(Access &a, uint32_t *value) {
    // Clear is matched first, so select 0x01 never reaches the set-address branch.
    if (a.select == kCommandClear) {
        clear(a.state, a.board);
    } else if ((a.select & kCommandSetAddress) && (a.select & 0x7F) < kAddresses) {
        store_register(a.state, a.board, kControl, kFCursor, a.select & 0x7F);
    }
    *value = 0;
    return ReadAnswer::Value;
}

ReadAnswer data_read(Access &a, uint32_t *value) {
    // The modulo keeps a stray stored cursor inside the memory.
    const uint32_t cursor = register_value(a.state, a.board, kControl, kFCursor) % kAddresses;
    store_register(a.state, a.board, kControl, kFMemory + cursor, kWrittenMark | (a.select & 0xFF));
    store_register(a.state, a.board, kControl, kFCursor, (cursor + 1) % kAddresses);
    *value = 0;
    return ReadAnswer::Value;
}

} // namespace

const RegisterHandler kHandlers[3] = {
    {kControl, kExact, control_write, control_read},
    {kCommand, kExact, nullptr, command_read},
    {kData, kExact, nullptr, data_read},
};

// Only columns 0 to 15 are read, at line * 40 + column.
std::string codes(const MachineState *state, int board, unsigned line) {
    std::string out;
    for (unsigned c = 0; c < kVisibleColumns; ++c)
        out.push_back(static_cast<char>(code_at(state, board, line * kLineAddresses + c)));
    return out;
}

std::string text(const MachineState *state, int board, unsigned line) {
    std::string out;
    for (char raw : codes(state, board, line)) {
        const auto code = static_cast<uint8_t>(raw);
        // Printable ASCII is kept except '$' and '\\', whose codes draw other glyphs on this
        // display; all else starts as '.'. The glyph table then overrides, so code 0xA2 shows '$'
        // while code 0x24 shows '.'.
        char shown = code >= 0x20 && code <= 0x7E && code != '$' && code != '\\' ? raw : '.';
        for (const Glyph &g : kGlyphs)
            if (g.code == code)
                shown = g.shown;
        out.push_back(shown);
    }
    return out;
}

// Bits 0 to 2 are as kept by control_write.
unsigned auto_texts(const MachineState *state, int board) {
    return register_value(state, board, kControl, kFAutoTexts);
}

bool software_access(const MachineState *state, int board) {
    return register_value(state, board, kControl, kFAccess) != 0;
}

} // namespace keltsim::status_display
