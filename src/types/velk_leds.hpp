#pragma once
// The key LEDs: a 32-bit image of their colour lines, sent over SPI and latched through a GPIO line.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "error.hpp"
#include "fd.hpp"

enum class LedColour : std::uint8_t { Off = 0, ColourA = 1, ColourB = 2, ColourAB = 3 };

// The two lines of the LED word that belong to one LED.
struct LedLines {
    std::uint32_t a;
    std::uint32_t b;
};

// Indexed by LED index: 0 to 4 are the first panel's keys, 5 to 9 the second's, 10 to 15 unused.
inline constexpr std::array<LedLines, 16> LED_BITS{{
    {4, 5}, {2, 3}, {6, 7}, {10, 11}, {12, 13},
    {8, 9}, {30, 31}, {28, 29}, {18, 19}, {16, 17},
    {0, 1}, {0, 1}, {22, 23}, {20, 21}, {26, 27}, {24, 25},
}};

inline constexpr std::size_t KEYS_PER_PANEL = 5;

// A key's place on its panel, key number minus 1.
enum class KeyIndex : std::uint8_t { K0, K1, K2, K3, K4 };

// Key numbers 1 to 5; nothing for any other number.
std::optional<KeyIndex> key_index_of(std::uint16_t key_number);

// The LED of key index `key_index` (below 5) on the first or the second panel.
constexpr std::size_t key_led_index(bool second, std::size_t key_index)
{
    return second ? key_index + KEYS_PER_PANEL : key_index;
}

// The image of all lines: line n is bit n % 8 of byte n / 8, byte 0 sent first.
class LedWord {
public:
    // `index` is below 16.
    void set_led(std::size_t index, LedColour colour);
    // Both panels' ten key LEDs, first panel's then second panel's for each key index.
    void set_keys(LedColour colour);
    void set_panel(bool second, LedColour colour);

    const std::array<std::uint8_t, 4>& bytes() const { return bytes_; }

private:
    void set_line(std::uint32_t line);
    void clear_line(std::uint32_t line);

    std::array<std::uint8_t, 4> bytes_{};
};

class PanelLeds;

// The driver: owns the SPI device, which it closes without sending anything when dropped;
// every write sends the whole word and pulses the latch. Moved, never copied.
class Leds {
public:
    // Opens and configures the SPI device; sends nothing.
    static Result<Leds> open();

    PanelLeds panel(bool second);
    // Image only; `index` is below 16.
    void set_led(std::size_t index, LedColour colour) { word_.set_led(index, colour); }
    Status write();
    Status set_all(LedColour colour);
    // Takes `word` as the whole image, then writes as write() does.
    Status show(const LedWord& word);

    std::array<std::uint8_t, 4> state() const { return word_.bytes(); }

private:
    friend class PanelLeds;
    explicit Leds(io::UniqueFd spi) : spi_(std::move(spi)) {}

    LedWord word_;
    io::UniqueFd spi_;
};

class KeyLed;

// The five key LEDs of one panel; borrows the `Leds`, which must outlive it.
class PanelLeds {
public:
    // Image only; `key_index` is below 5.
    void set_key(std::size_t key_index, LedColour colour);
    KeyLed key(KeyIndex key);
    // Each sets the panel's five LEDs and writes, even when the image did not change.
    Status clear() { return fill(LedColour::Off); }
    Status all_color_1() { return fill(LedColour::ColourA); }
    Status all_color_2() { return fill(LedColour::ColourB); }

private:
    friend class Leds;
    PanelLeds(Leds& leds, bool second) : leds_(&leds), second_(second) {}
    Status fill(LedColour colour);

    Leds* leds_;
    bool second_;
};

// One key's LED; the colour operations change the image only, `Leds::write` sends it.
class KeyLed {
public:
    void color_1() { set(LedColour::ColourA); }
    void color_2() { set(LedColour::ColourB); }
    void color_3() { set(LedColour::ColourAB); }
    void off() { set(LedColour::Off); }

private:
    friend class PanelLeds;
    KeyLed(PanelLeds panel, KeyIndex key) : panel_(panel), key_(key) {}
    void set(LedColour colour) { panel_.set_key(static_cast<std::size_t>(key_), colour); }

    PanelLeds panel_;
    KeyIndex key_;
};
