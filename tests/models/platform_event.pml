/* The Linux event of the platform layer (platform/event_linux.cpp), checked
 * against the auto-reset event it must behave as: a signal that finds a
 * sleeper releases exactly one sleeper and leaves the event unsignalled, in
 * one step; a signal that finds none is stored for the next wait; signals
 * do not accumulate; a wait that times out either took a signal released to
 * it or none. NT threads each make OPS calls chosen from set_event and
 * wait_event with a time-out of 0, a finite one (which may pass at any
 * moment) or none.
 *
 * The code's steps are the atomic blocks below; the abstract event (a_...)
 * is updated in the step at which each call takes effect, and every step
 * asserts that the code agrees with it.
 *
 * The thread whose wait returned may close the event at once, as with a
 * Windows event, so a signaller touches nothing of the event after it has
 * delivered its release (TOUCH_EVENT at each of its accesses): it chooses the
 * sleeper under the queue lock, lets the lock go, and only then delivers.
 *
 * Build with -DNT=2|3 -DOPS=n; -DFAULT_... plants a fault that the tests
 * expect spin to catch. */

#ifndef NT
#define NT 2
#endif
#ifndef OPS
#define OPS 2
#endif

#define SIGNALLED 1
#define ONE_SLEEPER 2

byte state;                 /* state_: bit 0 a stored signal, bits 1.. the queued sleepers */
bool queue_locked;          /* queue_lock_ */
chan queue = [NT] of { byte };   /* the sleepers, oldest first */
bool released_[NT];         /* each sleeper's futex word: its signal is delivered */
bool chosen_[NT];           /* each sleeper's chosen_: a signal chose it (under the queue lock) */

/* The abstract event. */
bool a_signalled;
bool a_asleep[NT];
bool a_released[NT];
byte given, taken, merged;  /* signals given; taken by a wait; given to a signalled event */

#define SLEEPERS (a_asleep[0] + a_asleep[1] + (NT > 2 -> a_asleep[NT - 1] : 0))
#define NOBODY_ASLEEP (SLEEPERS == 0)

/* Every access of set_event to the event's memory: none after the delivery. */
#define TOUCH_EVENT assert(!delivered)

inline lock_queue() { atomic { !queue_locked -> TOUCH_EVENT; queue_locked = true } }
inline unlock_queue() { TOUCH_EVENT; queue_locked = false }

inline set_event()
{
    given++;
    done = false;
    atomic {                                               /* seen = state_.load() */
        TOUCH_EVENT;
        seen = state;
        if
        :: seen == SIGNALLED -> assert(NOBODY_ASLEEP); merged++; done = true   /* already signalled */
        :: else -> skip
        fi
    }
    do
    :: done || seen >= ONE_SLEEPER -> break
    :: else ->
        atomic {                                           /* compare_exchange_weak(seen, signalled_bit) */
            if
            :: state == seen ->
                state = SIGNALLED;
                assert(NOBODY_ASLEEP);                     /* stored only while nobody sleeps */
                a_signalled = true;
                done = true
            :: else ->
                seen = state;
                if :: seen == SIGNALLED -> assert(NOBODY_ASLEEP); merged++; done = true :: else -> skip fi
            fi
        }
    od;
    if
    :: !done ->
        lock_queue();
        /* release_or_store */
        seen = state;
        do
        :: atomic {
            if
            :: seen < ONE_SLEEPER ->                       /* they all left: store it */
                if
                :: state == seen ->
                    state = SIGNALLED;
                    assert(NOBODY_ASLEEP);
                    if :: seen == SIGNALLED -> merged++ :: else -> a_signalled = true fi;
                    chosen = NT;
                    break
                :: else -> seen = state
                fi
            :: else ->
#ifndef FAULT_STORE_WITH_SLEEPERS
                if
                :: state == seen ->                        /* compare_exchange_weak(seen, seen - one_sleeper) */
                    state = seen - ONE_SLEEPER;
                    queue?chosen;                          /* chosen = head_; unlink */
                    chosen_[chosen] = true;                /* chosen->chosen_ = true */
                    assert(a_asleep[chosen]);
                    a_asleep[chosen] = false;
                    a_released[chosen] = true;             /* the signal is the chosen sleeper's from here */
                    break
                :: else -> seen = state                    /* unreached: with a sleeper queued only the lock's holder changes the word */
                fi
#else
                /* Fault: the signal is stored though a sleeper is queued. */
                state = state | SIGNALLED; assert(NOBODY_ASLEEP); chosen = NT; break
#endif
            fi
        }
        od;
#ifndef FAULT_DELIVER_BEFORE_UNLOCK
        unlock_queue();
        if
        :: chosen < NT -> released_[chosen] = true; delivered = true   /* deliver: released_.store(1), */
        :: else -> skip                                                /* then the wake, on the address alone */
        fi
#else
        /* Fault: delivers under the lock, then lets the lock go. */
        if
        :: chosen < NT -> released_[chosen] = true; delivered = true
        :: else -> skip
        fi;
        unlock_queue()
#endif
    :: else -> skip
    fi;
    delivered = false
}

/* wait_event with kind 0 (time-out 0), 1 (finite, may pass at any moment) or 2 (infinite). */
inline wait_event(kind, result)
{
    result = false;
    atomic {                                               /* consume_stored: the look */
        seen = state;
        if :: seen != SIGNALLED && kind == 0 -> assert(!a_signalled) :: else -> skip fi
    }
    if
    :: seen == SIGNALLED ->
        atomic {                                           /* compare_exchange_strong(1, 0) */
            if
            :: state == SIGNALLED -> state = 0; assert(a_signalled); a_signalled = false; taken++; result = true
            :: else -> if :: kind == 0 -> assert(!a_signalled) :: else -> skip fi
            fi
        }
    :: else -> skip
    fi;
    if
    :: result || kind == 0 -> skip
    :: else ->
        released_[_pid] = false;                           /* a new sleeper on this thread's stack */
        chosen_[_pid] = false;
        lock_queue();
        /* take_stored_or_queue */
        seen = state;
        do
        :: atomic {
            if
            :: (seen & SIGNALLED) ->
                if
                :: state == seen -> state = seen & ~SIGNALLED; assert(a_signalled); a_signalled = false;
                                    taken++; result = true; break
                :: else -> seen = state
                fi
            :: else ->
                if
                :: state == seen -> state = seen + ONE_SLEEPER; queue!_pid; a_asleep[_pid] = true; break
                :: else -> seen = state
                fi
            fi
        }
        od;
        unlock_queue();
        if
        :: result -> skip
        :: else ->
end_asleep:
            do
            :: released_[_pid] -> break                    /* futex woke it, or it never slept */
            :: kind == 1 -> break                          /* the deadline */
            od;
            if
            :: released_[_pid] -> skip
            :: else ->
                /* Timed out; a signal that chose this sleeper meanwhile is still its own. */
                lock_queue();
#ifndef FAULT_TIMEOUT_DROPS_RELEASE
                if
                :: chosen_[_pid] -> skip
                :: else ->
                    queue??eval(_pid);                     /* unlink */
                    atomic { state = state - ONE_SLEEPER; assert(a_asleep[_pid]); a_asleep[_pid] = false }  /* fetch_sub */
                fi;
                unlock_queue();
                if
                :: chosen_[_pid] -> released_[_pid]        /* waits for its signaller's delivery */
                :: else -> skip
                fi
#else
                /* Fault: gives up without looking whether a signal chose it. */
                if
                :: chosen_[_pid] -> chosen_[_pid] = false
                :: else ->
                    queue??eval(_pid);
                    atomic { state = state - ONE_SLEEPER; assert(a_asleep[_pid]); a_asleep[_pid] = false }
                fi;
                unlock_queue();
                released_[_pid] = false                    /* returns without waiting for it */
#endif
            fi;
            if
            :: released_[_pid] -> assert(a_released[_pid]); a_released[_pid] = false; taken++; result = true
            :: else -> assert(!a_released[_pid])          /* timed out holding no signal */
            fi
        fi
    fi
}

active [NT] proctype thread()
{
    byte ops = OPS, seen, chosen;
    bool done, result, delivered;
    do
    :: ops > 0 ->
        ops--;
        if
        :: set_event()
        :: wait_event(0, result)
        :: wait_event(1, result)
        :: wait_event(2, result)
        fi
    :: else -> break
    od
}

/* Checked in every state. */
active proctype invariants()
{
end_watch:
    atomic {
        !(((state & SIGNALLED) == a_signalled)
          && (!(state & SIGNALLED) || state == SIGNALLED)
          && (state >> 1) == SLEEPERS) ->
        assert((state & SIGNALLED) == a_signalled);        /* unreached: these run only on a violation */
        assert(!(state & SIGNALLED) || state == SIGNALLED); /* never signalled with a sleeper; unreached: */
        assert((state >> 1) == SLEEPERS)                   /* the count is the queue; unreached: */
    }
}

/* When nothing can move any more: every signal was taken once, merged into a
 * stored one, or is the one stored; no sleeper holds a signal unclaimed. */
active proctype at_the_end()
{
end_wait:
    timeout ->
    assert(given == taken + merged + a_signalled);
    assert(!a_released[0] && !a_released[1] && !(NT > 2 && a_released[NT - 1]))
}
