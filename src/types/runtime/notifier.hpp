#pragma once
// The wake-up of one waiting task: any thread may raise it, only its task waits on it.
// Defined in notifier.cpp, so the channel and task headers need none of its machinery.
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace rt {

class Notifier;
using NotifierPtr = std::shared_ptr<Notifier>;

// A notifier of the current task.
boost::asio::awaitable<NotifierPtr> make_notifier();

// From any thread; a null notifier is ignored.
void notify(const NotifierPtr& notifier);

// Returns once notified since the last wait; throws when the task is cancelled. At shutdown
// a pending wait is owned by the io_context and destroyed with it.
boost::asio::awaitable<void> notified(const NotifierPtr& notifier);

} // namespace rt
