/* counting_mutex (locks/counting_mutex.hpp, locks/registered_waiter.hpp)
 * over every interleaving of NT threads, each making OPS operations chosen
 * from lock, try_lock and timed_lock, each followed by unlock when it took
 * the mutex.
 *
 * The lock word in 8 bits, with the layout of the 32-bit one scaled down:
 *   bit 7      locked_bit (0x80000000)
 *   bits 0..6  claim count (holder plus registered waiters)
 * so 0x7FFFFFFF, added by unlock, is 127 and 0x80000001 is 129, modulo 256.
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
#define CLAIMS(w) ((w) & 127)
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

/* try_lock: the plain load, then compare-and-swap while the mutex stays free. */
inline try_lock(got)
{
    expected = CLAIMS(W);                                  /* seed(lock_word_) & ~locked_bit */
    do
    :: atomic {                                            /* compare_and_swap(expected, (expected + 1) | locked_bit) */
        TOUCH;
        if
        :: W == expected -> W = (expected + 1) | L; got = true; acquired()
        :: else -> expected = W
        fi
    }
       if
       :: got -> break
       :: else -> if :: (expected & L) -> break :: else -> skip fi   /* held: false */
       fi
    od
}

/* timed_lock(until): no_deadline for lock, whose wait cannot time out. */
inline timed_lock(no_deadline, got)
{
    old = W;                                               /* seed(lock_word_) */
#ifdef FAULT_REGISTER_AFTER_CHECK
    if
    :: (old & L) -> atomic { TOUCH; W = W + 1; registered++ }   /* fault: held, so count in a second step */
    :: else ->
#endif
    do
    :: atomic {                                            /* compare_and_swap(old, (old + 1) | locked_bit) */
        TOUCH;
        if
        :: W == old ->
            W = (old + 1) | L;
            if :: (old & L) -> registered++ :: else -> acquired() fi;
            break
        :: else -> old = W
        fi
    }
    od;
#ifdef FAULT_REGISTER_AFTER_CHECK
    fi;
#endif
    if
    :: !(old & L) -> got = true                            /* free: one load, one compare-and-swap */
    :: else ->
        /* timed_lock_slow: registered_waiter's constructor fetches the event. */
        get_handle(true, created, failed);
        if
        :: failed -> atomic { TOUCH; W = W - 1; registered-- }  /* withdrawn before the exception passes; unreached-unless: CREATION_MAY_FAIL */
        :: else ->
            expected = old + 1;
            do
            :: expected = (expected + 127) & 255;          /* expected -= 0x80000001: the word after the unlock */
               /* registered_waiter::sleep */
               if
               :: CREATOR_LOOKS && created -> created = false     /* the creator looks first */
               :: else -> wait_until(_pid, no_deadline, woke)
               fi;
               if
               :: !released[_pid] ->
#ifndef FAULT_NO_WITHDRAW
                   atomic { TOUCH; W = W - 1; registered-- };   /* timed out: withdraw the claim */
#else
                   registered--;                          /* unreached-unless: FAULT_NO_WITHDRAW */
#endif
                   assert(!no_deadline);                   /* lock asserts timed_lock's result; unreached: lock's wait never times out */
                   break
               :: else -> skip
               fi;
               /* woken: compare_and_swap(expected, expected | locked_bit) */
               do
               :: atomic {
                   TOUCH;
                   released[_pid] = false;
                   if
                   :: W == expected -> W = expected | L; registered--; acquired(); got = true
                   :: else -> expected = W; released[_pid] = !(expected & L)   /* still acting while free */
                   fi
               }
                  if
                  :: got -> break
                  :: (expected & L) -> break                /* taken again: sleep on, still counted */
                  :: else -> skip
                  fi
               od;
               if :: got -> break :: else -> skip fi
            od
        fi
    fi
}

inline unlock()
{
    atomic {                                               /* fetch_and_add(lock_word_, 0x7FFFFFFF) */
        TOUCH;
        old = W;
        W = (W + 127) & 255;
        holders--;
        in_unlock[_pid] = true;
#ifndef FAULT_NO_SIGNAL
        if :: SIGNED(old) > SIGNED(129) -> signalling++ :: else -> skip fi   /* another claim remains */
#endif
    }
#ifndef FAULT_NO_SIGNAL
    if
    :: SIGNED(old) > SIGNED(129) ->
        /* unlock_slow: wake_event_.signal() */
        TOUCH;
        get_handle(false, created, failed);
        if
        :: failed -> signalling--                          /* nobody signalled: the exception passes; unreached-unless: CREATION_MAY_FAIL */
        :: else -> atomic { TOUCH; set_event(); signalling-- }
        fi
    :: else -> skip
    fi;
#endif
    in_unlock[_pid] = false
}

active [NT] proctype thread()
{
    byte ops = OPS;
    int old, expected;
    bool got, created, failed, woke;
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

/* Checked in every state: a violation makes this process executable. */
active proctype invariants()
{
end_watch:
    atomic {
        !(holders <= 1
          && ((W & L) != 0) == (holders == 1)
          && CLAIMS(W) == holders + registered
          && NOBODY_STRANDED) ->
        assert(holders <= 1);                              /* unreached: these run only on a violation */
        assert(((W & L) != 0) == (holders == 1));          /* locked_bit exactly while held; unreached: */
        assert(CLAIMS(W) == holders + registered);         /* holder and waiters; unreached: */
        assert(NOBODY_STRANDED)                            /* no sleeper left unwoken; unreached: */
    }
}

/* Once every thread is done: the word is 0 and nobody sleeps; the event may
 * keep one stored signal (an unlock signalled for a waiter that then timed
 * out before it slept). */
active proctype at_the_end()
{
end_wait:
    finished == NT ->
    assert(W == 0);
    assert(NOBODY_ASLEEP)
}
