/*
 * Drives the key LEDs from a 4-byte image of their colour lines, always sent whole. Leds owns the
 * configured SPI descriptor and the image; PanelLeds and KeyLed edit that image through it for one
 * panel or one key. Leds::write sends the four bytes over SPI, then pulses the GPIO latch by
 * writing 0, 1, 0 to its value file. Edits send nothing until write, set_all, show or a PanelLeds
 * fill runs.
 */
#include "velk_leds.hpp"

#include <cassert>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

namespace {

constexpr const char* SPI_PATH = "/dev/spidev0.0";
constexpr const char* GPIO_PATH = "/sys/class/gpio/pioD24/value";
constexpr std::uint8_t SPI_BITS_PER_WORD = 8;
constexpr std::uint32_t SPI_SPEED_HZ = 600000;
constexpr std::uint8_t SPI_MODE = SPI_MODE_0;

std::string spi_path_context() { return std::string("Bad path to spi LEDs: '") + SPI_PATH + "'"; }

std::string gpio_path_context() { return std::string("Bad path to gpi (write LEDs): '") + GPIO_PATH + "'"; }

Status configure_spi(int fd)
{
    // Bits per word, then speed, then mode; the first failing ioctl returns its errno error and
    // the later settings stay unmade.
    if (::ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &SPI_BITS_PER_WORD) < 0) return Error::last_os();
    if (::ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &SPI_SPEED_HZ) < 0) return Error::last_os();
    if (::ioctl(fd, SPI_IOC_WR_MODE, &SPI_MODE) < 0) return Error::last_os();
    return {};
}

Result<io::UniqueFd> open_spi()
{
    Result<io::UniqueFd> spi = io::open(SPI_PATH, O_RDWR | O_CLOEXEC);
    // The context names the path that failed to open.
    if (!spi) return std::move(spi).error().context(spi_path_context());
    // A configuration failure returns without added context; the descriptor goes with `spi`.
    if (Status configured = configure_spi(spi->get()); !configured) return std::move(configured).error();
    return spi;
}

Status pulse_latch(int fd)
{
    // Each level is its own write, leaving the line low after a rising edge; the first failed
    // write ends the pulse.
    for (const std::string_view level : {"0", "1", "0"})
        if (Status written = io::write_all(fd, level); !written) return written;
    return {};
}

// A fresh open per pulse, so a value file that comes or goes between writes is noticed.
Status latch()
{
    Result<io::UniqueFd> gpio = io::open(GPIO_PATH, O_WRONLY | O_CLOEXEC);
    if (!gpio) return std::move(gpio).error().context(gpio_path_context());
    return pulse_latch(gpio->get());
}

} // namespace

std::optional<KeyIndex> key_index_of(std::uint16_t key_number)
{
    // 0 and anything above 5 give nothing; key number 3 gives K2.
    if (key_number < 1 || key_number > KEYS_PER_PANEL) return std::nullopt;
    return static_cast<KeyIndex>(key_number - 1);
}

void LedWord::set_line(std::uint32_t line) { bytes_[line / 8] |= static_cast<std::uint8_t>(1u << (line % 8)); }

void LedWord::clear_line(std::uint32_t line) { bytes_[line / 8] &= static_cast<std::uint8_t>(~(1u << (line % 8))); }

void LedWord::set_led(std::size_t index, LedColour colour)
{
    assert(index < LED_BITS.size());
    const LedLines lines = LED_BITS[index];
    // Every colour sets or clears both lines, so no trace of the previous colour remains: ColourA
    // is line a alone, ColourB line b alone, ColourAB both.
    switch (colour) {
    case LedColour::Off:
        clear_line(lines.b);
        clear_line(lines.a);
        break;
    case LedColour::ColourA:
        set_line(lines.a);
        clear_line(lines.b);
        break;
    case LedColour::ColourB:
        set_line(lines.b);
        clear_line(lines.a);
        break;
    case LedColour::ColourAB:
        set_line(lines.b);
        set_line(lines.a);
        break;
    }
}

void LedWord::set_keys(LedColour colour)
{
    // Covers LED indices 0 to 9; the lines of indices 10 to 15 keep their state.
    for (std::size_t key = 0; key < KEYS_PER_PANEL; ++key) {
        set_led(key_led_index(false, key), colour);
        set_led(key_led_index(true, key), colour);
    }
}

void LedWord::set_panel(bool second, LedColour colour)
{
    for (std::size_t key = 0; key < KEYS_PER_PANEL; ++key) set_led(key_led_index(second, key), colour);
}

Result<Leds> Leds::open()
{
    Result<io::UniqueFd> spi = open_spi();
    if (!spi) return std::move(spi).error();
    return Leds(std::move(*spi));
}

PanelLeds Leds::panel(bool second) { return PanelLeds(*this, second); }

Status Leds::write()
{
    // The latch is pulsed only after the whole word went out; a failed SPI write returns without
    // pulsing.
    if (Status sent = io::write_all(spi_.get(), word_.bytes()); !sent) return sent;
    return latch();
}

Status Leds::set_all(LedColour colour)
{
    word_.set_keys(colour);
    return write();
}

Status Leds::show(const LedWord& word)
{
    // The whole image is replaced, lines of indices 10 to 15 included.
    word_ = word;
    return write();
}

void PanelLeds::set_key(std::size_t key_index, LedColour colour)
{
    assert(key_index < KEYS_PER_PANEL);
    leds_->set_led(key_led_index(second_, key_index), colour);
}

KeyLed PanelLeds::key(KeyIndex key) { return KeyLed(*this, key); }

Status PanelLeds::fill(LedColour colour)
{
    // Writes even when the image did not change.
    leds_->word_.set_panel(second_, colour);
    return leds_->write();
}
