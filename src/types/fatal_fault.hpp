#pragma once
// A broken internal invariant: it ends only the task that meets it, whose runtime prints the text.
#include <stdexcept>

struct FatalFault : std::runtime_error {
    using runtime_error::runtime_error;
};
