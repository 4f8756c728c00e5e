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
