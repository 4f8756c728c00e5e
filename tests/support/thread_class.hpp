#pragma once
// The scheduling class a thread runs in, and background threads to take locks on.
#include <functional>
#include <ostream>

struct SchedClass {
    int policy;
    int nice;
    bool operator==(const SchedClass&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SchedClass& c);

// The calling thread's.
SchedClass own_class();

// Runs `work` on a new thread of the background class and waits for it to end.
void on_background_thread(const std::function<void()>& work);

// Whether a background thread may step up to the panel's class: CAP_SYS_NICE or RLIMIT_NICE 20.
bool background_can_step_up();
