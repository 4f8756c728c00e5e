#include "thread_class.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace thread_class {

namespace {

// The kernel's struct sched_attr in its first layout, which every kernel takes; glibc 2.36 has no
// wrapper, and the kernel's header clashes with <sched.h>.
struct SchedAttr {
    std::uint32_t size = sizeof(SchedAttr);
    std::uint32_t policy = SCHED_OTHER;
    std::uint64_t flags = 0;
    std::int32_t nice = 0;
    std::uint32_t priority = 0;
    std::uint64_t runtime = 0;
    std::uint64_t deadline = 0;
    std::uint64_t period = 0;
};
static_assert(sizeof(SchedAttr) == 48);

thread_local bool background = false;
thread_local SchedAttr panel_class;
thread_local SchedAttr background_class;

bool set_class(const SchedAttr& attr)
{
    return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

} // namespace

// A new thread inherits the class of the one that started it, as the panel's workers do.
void enter_background()
{
    SchedAttr inherited;
    if (syscall(SYS_sched_getattr, 0, &inherited, sizeof inherited, 0) == 0) panel_class = inherited;
    // The idle policy: a panel thread that wakes preempts it at once, where a niced thread may keep
    // the processor to the end of its slice. Its weight is the least whatever the nice value, and
    // the kernel sets no nice value with it, so the nice value stays the panel's: one call back.
    background_class.policy = SCHED_IDLE;
    background_class.nice = panel_class.nice;
    background = set_class(background_class);
}

bool can_step_up()
{
    const bool raised = background && set_class(panel_class);
    if (raised) set_class(background_class);
    return raised;
}

Ceiling::Ceiling() : raised_(background && set_class(panel_class)) {}

Ceiling::~Ceiling()
{
    if (raised_) set_class(background_class);
}

} // namespace thread_class
