#pragma once
// What taking a poisonable lock meets.
#include <string>

#include "fatal_fault.hpp"
#include "poison_mutex.hpp"

// The text of the fault that taking `locked` meets, or "" when it is taken.
inline std::string fault_text(Locked<int>& locked)
{
    try {
        auto guard = locked.lock();
    } catch (const FatalFault& fault) {
        return fault.what();
    }
    return "";
}
