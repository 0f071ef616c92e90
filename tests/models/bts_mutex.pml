/* bts_mutex (locks/bts_mutex.hpp, locks/registered_waiter.hpp) over every
 * interleaving of NT threads, each making OPS operations chosen from lock,
 * try_lock and timed_lock, each followed by unlock when it took the mutex.
 *
 * The lock word in 8 bits, with the layout of the 32-bit one scaled down:
 *   bit 7      locked_bit (0x80000000)
 *   bit 6      wake_pending_bit (0x40000000)
 *   bits 0..5  waiter count (0x3FFFFFFF); the holder is not counted
 * Every atomic block is one atomic instruction of the code.
 *
 * Build with -DNT=2|3 -DOPS=n; -DCREATION_MAY_FAIL lets create_event be
 * refused; -DFAULT_... plants one of the faults the tests expect spin to
 * catch; -DDESTROY_AFTER_HANDOFF lets the new holder destroy the mutex. */

#ifndef NT
#define NT 2
#endif
#ifndef OPS
#define OPS 2
#endif

#define L 128
#define P 64
#define WAITERS(w) ((w) & 63)
#define SIGNED(x) ((x) >= 128 -> (x) - 256 : (x))

int W;                   /* lock_word_ */
byte holders;            /* ghost: threads holding the mutex */
byte registered;         /* ghost: registered waiters, counted in W */
byte finished;           /* ghost: threads done */
bool destroyed;          /* ghost: the mutex's memory was freed */
bool in_unlock[NT];      /* ghost: inside unlock after its releasing step */

#ifdef FAULT_CREATOR_SLEEPS
#define CREATOR_LOOKS false
#else
#define CREATOR_LOOKS true
#endif

#include "wake_event.pml"

#define TOUCH assert(!destroyed)  /* every access to the mutex's memory */

inline acquired()
{
    holders++;
    assert(holders == 1)   /* mutual exclusion */
}

/* try_lock: bit_test_and_set<31>, one locked instruction. */
inline try_lock(got)
{
    atomic {
        TOUCH;
        if
        :: !(W & L) -> W = W | L; got = true; acquired()
        :: else -> skip                                    /* held: the word is unchanged */
        fi
    }
}

/* timed_lock(until): no_deadline for lock, whose wait cannot time out. */
inline timed_lock(no_deadline, got)
{
    try_lock(got);                                         /* fast path: bit_test_and_set<31> */
    if
    :: got -> skip
    :: else ->
        /* timed_lock_slow: register, or take the mutex if it was released meanwhile. */
        old = W;                                           /* seed(lock_word_) */
#ifdef FAULT_REGISTER_AFTER_CHECK
        if
        :: (old & L) -> atomic { TOUCH; W = W + 1; registered++ }   /* fault: held, so count in a second step */
        :: else ->
#endif
        do
        :: atomic {                                        /* compare_and_swap(old, held ? old + 1 : old | locked_bit) */
            TOUCH;
            if
            :: W == old ->
                if
                :: (old & L) -> W = old + 1; registered++
                :: else -> W = old | L; acquired()
                fi;
                break
            :: else -> old = W
            fi
        }
        od;
#ifdef FAULT_REGISTER_AFTER_CHECK
        fi;
#endif
        if
        :: !(old & L) -> got = true
        :: else ->
            /* registered_waiter's constructor fetches the event. */
            get_handle(true, created, failed);
            if
            :: failed -> atomic { TOUCH; W = W - 1; registered-- }   /* withdrawn before the exception passes; unreached-unless: CREATION_MAY_FAIL */
            :: else ->
                do
                :: /* registered_waiter::sleep */
                   if
                   :: CREATOR_LOOKS && created -> created = false     /* the creator looks first */
                   :: else -> wait_until(_pid, no_deadline, woke)
                   fi;
                   if
                   :: !released[_pid] ->
#ifndef FAULT_NO_WITHDRAW
                       atomic { TOUCH; W = W - 1; registered-- };   /* timed out: withdraw the count */
#else
                       registered--;                          /* unreached-unless: FAULT_NO_WITHDRAW */
#endif
                       assert(!no_deadline);               /* lock asserts timed_lock's result; unreached: lock's wait never times out */
                       break
                   :: else -> skip
                   fi;
                   /* Woken: the guess is a free mutex whose unlock has just signalled. */
                   expected = WAITERS(old) | P;
                   do
                   :: atomic {                             /* compare_and_swap(expected, desired) */
                       TOUCH;
                       if
                       :: W == expected ->
#ifndef FAULT_NO_CLEAR_PENDING
                           W = ((expected & L) -> expected : ((expected - 1) | L)) & ~P;
#else
                           W = ((expected & L) -> expected : ((expected - 1) | L));
#endif
                           if :: !(expected & L) -> registered--; acquired() :: else -> skip fi;
                           released[_pid] = false;
                           break
                       :: else -> expected = W
                       fi
                   }
                   od;
                   old = expected;
                   if
                   :: !(old & L) -> got = true; break
                   :: else -> skip                         /* held by another: pending is clear, sleep on */
                   fi
                od
            fi
        fi
    fi
}

inline unlock()
{
    atomic {                                               /* fetch_and_add(lock_word_, locked_bit) */
        TOUCH;
        old = W;
        W = (W + L) & 255;
        holders--;
        in_unlock[_pid] = true;
#ifndef FAULT_NO_SIGNAL
        if :: SIGNED(old) > SIGNED(L) && !(old & P) -> signalling++ :: else -> skip fi   /* it will try to signal */
#endif
    }
#ifndef FAULT_NO_SIGNAL
    if
    :: (old & P) -> skip                                   /* a signal is already outstanding */
    :: SIGNED(old) <= SIGNED(L) && !(old & P) -> skip      /* no waiter counted */
    :: SIGNED(old) > SIGNED(L) && !(old & P) ->
        /* unlock_slow: bit_test_and_set<30> claims the right to signal. */
        atomic {
            TOUCH;
            claimed = !(W & P);
            W = W | P;
            if :: !claimed -> signalling-- :: else -> skip fi   /* unreached-unless: NT=3 */
        }
        if
        :: claimed ->
            TOUCH;
            get_handle(false, created, failed);
            if
            :: failed -> atomic { TOUCH; W = W & ~P; signalling-- }   /* no signal went out: clear the flag; unreached-unless: CREATION_MAY_FAIL */
            :: else -> atomic { TOUCH; set_event(); signalling-- }
            fi
        :: else -> skip                                    /* another unlock signalled meanwhile */
        fi
    fi;
#endif
    in_unlock[_pid] = false
}

active [NT] proctype thread()
{
    byte ops = OPS;
    int old, expected;
    bool got, created, failed, woke, claimed;
    do
    :: ops > 0 ->
        ops--;
        got = false;
        if
        :: try_lock(got)
        :: timed_lock(true, got)                           /* lock */
        :: timed_lock(false, got)                          /* timed_lock with a deadline */
        fi;
        if
        :: got ->
progress_took:
#ifdef DESTROY_AFTER_HANDOFF
            /* The new holder frees the mutex while the old one may still be in unlock. */
            if :: in_unlock[0] || in_unlock[1] || (NT > 2 && in_unlock[NT - 1]) -> destroyed = true :: else -> skip fi;
#endif
            unlock()
        :: else -> skip
        fi
    :: else -> break
    od;
    finished++;
end_done:
    skip
}

#define PENDING_IS_BACKED (!(W & P) || A_WAKE_IS_ON_ITS_WAY)

/* Checked in every state: a violation makes this process executable. */
active proctype invariants()
{
end_watch:
    atomic {
        !(holders <= 1
          && ((W & L) != 0) == (holders == 1)
          && WAITERS(W) == registered
          && PENDING_IS_BACKED
          && NOBODY_STRANDED) ->
        assert(holders <= 1);                              /* unreached: these run only on a violation */
        assert(((W & L) != 0) == (holders == 1));          /* locked_bit exactly while held; unreached: */
        assert(WAITERS(W) == registered);                  /* the registered waiters; unreached: */
        assert(PENDING_IS_BACKED);                         /* pending only while a wake is on its way; unreached: */
        assert(NOBODY_STRANDED)                            /* no sleeper left unwoken; unreached: */
    }
}

/* Once every thread is done: nobody sleeps, and the word is 0, or
 * wake_pending_bit alone with the signal it stands for kept in the event (the
 * only waiter gave up after an unlock signalled for it). */
active proctype at_the_end()
{
end_wait:
    finished == NT ->
    assert(W == 0 || (W == P && signalled));
    assert(NOBODY_ASLEEP)
}
