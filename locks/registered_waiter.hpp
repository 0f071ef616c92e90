#pragma once
// The sleeping half of timed_lock, shared by the two sleeping kinds: a thread
// that has counted itself in the lock word gets the wake event and sleeps on
// it, and takes its count back out if it gives up.

#include "locks/lock_word.hpp"
#include "locks/wake_event.hpp"

namespace forkbench::detail {

template <class Events>
class registered_waiter {
public:
    // Fetches (maybe creates) the event. If that raises, the caller's count
    // is withdrawn first: left behind, it would make unlocks signal for nobody.
    registered_waiter(lock_word_t& word, basic_wake_event<Events>& event) : word_(word)
    {
        try {
            event_ = event.get_handle(first_look_);
        } catch (...) {
            word_.fetch_sub(1);
            throw;
        }
    }

    // Sleeps until signalled; false, with the count withdrawn, when the
    // deadline passes or the wait fails. Nobody can have signalled before this
    // thread published the event, so its creator skips the first sleep and
    // looks at the word straight away.
    bool sleep(deadline const& until)
    {
        if (first_look_) {
            first_look_ = false;
            return true;
        }
        if (basic_wake_event<Events>::wait_until(event_, until))
            return true;
        word_.fetch_sub(1);
        return false;
    }

private:
    lock_word_t& word_;
    typename basic_wake_event<Events>::handle event_{};
    bool first_look_ = false;
};

} // namespace forkbench::detail
