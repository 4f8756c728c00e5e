#pragma once
// The two scheduling classes of the daemon's threads: the panel's, which every thread starts in,
// and the background class (the idle policy) for work that must never delay the panel.
// A background thread holding a lock the panel also takes runs in the panel's class meanwhile (a
// priority ceiling): preempted there, it would get the processor back only when nothing else
// wants it, and the panel would wait that long.

namespace thread_class {

// Moves the calling thread to the background class for good.
void enter_background();

// Whether a `Ceiling` on the calling background thread would step it up: tried, and undone at
// once. False on a thread of the panel's class.
bool can_step_up();

// While it lives, a background thread runs in the panel's class: two system calls, none on a
// thread of the panel's class. A thread that may not step up (it lacks CAP_SYS_NICE and
// RLIMIT_NICE is under 20) stays where it is; what it guards still works.
class Ceiling {
public:
    Ceiling();
    ~Ceiling();
    Ceiling(const Ceiling&) = delete;
    Ceiling& operator=(const Ceiling&) = delete;

private:
    bool raised_;
};

} // namespace thread_class
