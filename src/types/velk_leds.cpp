#include "velk_leds.hpp"

#include <cassert>
#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr const char* SPI_PATH = "/dev/spidev0.0";
constexpr const char* GPIO_PATH = "/sys/class/gpio/pioD24/value";
constexpr std::uint8_t SPI_BITS_PER_WORD = 8;
constexpr std::uint32_t SPI_SPEED_HZ = 600000;
constexpr std::uint8_t SPI_MODE = SPI_MODE_0;

std::string spi_path_context() { return std::string("Bad path to spi LEDs: '") + SPI_PATH + "'"; }

std::string gpio_path_context() { return std::string("Bad path to gpi (write LEDs): '") + GPIO_PATH + "'"; }

Status write_all(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (n == 0) return Error("failed to write whole buffer");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Status configure_spi(int fd)
{
    if (::ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &SPI_BITS_PER_WORD) < 0) return Error::last_os();
    if (::ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &SPI_SPEED_HZ) < 0) return Error::last_os();
    if (::ioctl(fd, SPI_IOC_WR_MODE, &SPI_MODE) < 0) return Error::last_os();
    return {};
}

Result<int> open_spi()
{
    const int fd = ::open(SPI_PATH, O_RDWR | O_CLOEXEC);
    if (fd < 0) return Error::last_os().context(spi_path_context());
    if (Status configured = configure_spi(fd); !configured) {
        ::close(fd);
        return std::move(configured).error();
    }
    return fd;
}

Status pulse_latch(int fd)
{
    for (const char level : {'0', '1', '0'}) {
        const auto byte = static_cast<std::uint8_t>(level);
        if (Status written = write_all(fd, &byte, 1); !written) return written;
    }
    return {};
}

// A fresh open per pulse, so a value file that comes or goes between writes is noticed.
Status latch()
{
    const int fd = ::open(GPIO_PATH, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Error::last_os().context(gpio_path_context());
    Status pulsed = pulse_latch(fd);
    ::close(fd);
    return pulsed;
}

} // namespace

std::optional<KeyIndex> key_index_of(std::uint16_t key_number)
{
    if (key_number < 1 || key_number > KEYS_PER_PANEL) return std::nullopt;
    return static_cast<KeyIndex>(key_number - 1);
}

void LedWord::set_line(std::uint32_t line) { bytes_[line / 8] |= static_cast<std::uint8_t>(1u << (line % 8)); }

void LedWord::clear_line(std::uint32_t line) { bytes_[line / 8] &= static_cast<std::uint8_t>(~(1u << (line % 8))); }

void LedWord::set_led(std::size_t index, LedColour colour)
{
    assert(index < LED_BITS.size());
    const LedLines lines = LED_BITS[index];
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
    Result<int> spi = open_spi();
    if (!spi) return std::move(spi).error();
    return Leds(*spi);
}

Leds::Leds(Leds&& other) noexcept : word_(other.word_), spi_(other.spi_) { other.spi_ = -1; }

Leds& Leds::operator=(Leds&& other) noexcept
{
    if (this != &other) {
        if (spi_ >= 0) ::close(spi_);
        word_ = other.word_;
        spi_ = other.spi_;
        other.spi_ = -1;
    }
    return *this;
}

Leds::~Leds()
{
    if (spi_ >= 0) ::close(spi_);
}

PanelLeds Leds::panel(bool second) { return PanelLeds(*this, second); }

Status Leds::write()
{
    if (Status sent = write_all(spi_, word_.bytes().data(), word_.bytes().size()); !sent) return sent;
    return latch();
}

Status Leds::set_all(LedColour colour)
{
    word_.set_keys(colour);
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
    leds_->word_.set_panel(second_, colour);
    return leds_->write();
}
