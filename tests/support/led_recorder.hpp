#pragma once
// The LED driver's stand-in for tests of the LED task: keeps every word written to it and
// fails the write it is told to fail.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "led_control.hpp"

using LedBytes = std::array<std::uint8_t, 4>;

// All ten key LEDs in one colour.
constexpr LedBytes ALL_OFF{0x00, 0x00, 0x00, 0x00};
constexpr LedBytes ALL_B{0xA8, 0x2A, 0x0A, 0xA0};
constexpr LedBytes ALL_AB{0xFC, 0x3F, 0x0F, 0xF0};

struct LedRecorder final : LedSink {
    struct Write {
        LedBytes word;
        bool failed;
    };
    std::vector<Write> writes;
    std::optional<Error> failure; // the next write fails with it

    Status write(const LedWord& word) override
    {
        writes.push_back({word.bytes(), failure.has_value()});
        if (!failure) return {};
        Error error = std::move(*failure);
        failure.reset();
        return error;
    }

    std::vector<LedBytes> words() const
    {
        std::vector<LedBytes> good;
        for (const Write& w : writes)
            if (!w.failed) good.push_back(w.word);
        return good;
    }
};
