/* The wake event of one mutex, as the lock kinds see it: the slot of
 * locks/wake_event.hpp and, behind it, the auto-reset event of the platform
 * layer (platform/event.hpp), which releases exactly one sleeper per signal
 * and keeps a signal only while nobody sleeps. Each inline below is one or
 * a few atomic steps of the code named beside it.
 *
 * Ghost state, read only by the properties:
 *   released[t]  t was chosen by a signal, took a stored one, or published
 *                the event itself, and has not yet acted on the lock word;
 *   signalling   unlocks that have decided to signal and not yet done so.
 */

bool published;          /* wake_event::slot_ is not null */
bool signalled;          /* the event holds a stored signal */
bool asleep[NT];         /* t sleeps in wait_event, not yet chosen by a signal */
bool forever[NT];        /* t's wait has no deadline (lock) */
bool released[NT];
byte signalling;

/* wake_event::get_handle(created). `failed` is the thread_resource_error of
 * a refused creation; the slot then stays empty. A waiter that publishes the
 * event (waiter true) looks at the lock word before it sleeps: it is marked
 * released in the step that publishes. */
inline get_handle(waiter, created, failed)
{
    created = false;
    failed = false;
    if
    :: published -> skip                       /* the plain load finds the event */
    :: else ->
#ifdef CREATION_MAY_FAIL
        if
        :: failed = true                       /* create_event returned null */
        :: skip
        fi;
#endif
        if
        :: !failed ->
            atomic {                           /* compare-and-swap of the slot from null */
                if
                :: !published ->
                    published = true;
                    created = true;
                    released[_pid] = waiter && CREATOR_LOOKS
                :: else -> skip                /* lost the race: close our own, use the winner's */
                fi
            }
        :: else -> skip
        fi
    fi
}

/* set_event on the published event: one step. */
inline set_event()
{
    if
    :: asleep[0] -> asleep[0] = false; released[0] = true
    :: asleep[1] -> asleep[1] = false; released[1] = true
#if NT > 2
    :: asleep[2] -> asleep[2] = false; released[2] = true
#endif
    :: else -> signalled = true                /* nobody asleep: kept for the next wait */
    fi
}

/* wake_event::wait_until for thread me: true (woke) when a signal was taken.
 * A wait with a deadline may end at any moment once it sleeps. */
inline wait_until(me, no_deadline, woke)
{
    atomic {
        if
        :: signalled -> signalled = false; released[me] = true
        :: else -> asleep[me] = true; forever[me] = no_deadline
        fi
    }
    if
    :: released[me] -> skip                    /* a signal chose this sleeper, or it took a stored one */
    :: !no_deadline ->
        atomic {                               /* the deadline passed */
            if
            :: released[me] -> skip            /* chosen just before: the signal is still ours */
            :: else -> asleep[me] = false
            fi
        }
    fi;
    woke = released[me]
}

/* The properties that speak of the event. */
#define ANY_RELEASED (released[0] || released[1] || (NT > 2 && released[NT - 1]))
#define A_WAKE_IS_ON_ITS_WAY (signalled || signalling > 0 || ANY_RELEASED)
#define STRANDED(t) (asleep[t] && forever[t] && !(W & L) && !A_WAKE_IS_ON_ITS_WAY)
#define NOBODY_STRANDED (!STRANDED(0) && !STRANDED(1) && !(NT > 2 && STRANDED(NT - 1)))
#define NOBODY_ASLEEP (!asleep[0] && !asleep[1] && !(NT > 2 && asleep[NT - 1]))
