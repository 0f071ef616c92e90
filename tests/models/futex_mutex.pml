/* futex_mutex on Linux (locks/futex_mutex.hpp) over every interleaving of NT
 * threads, each making OPS operations chosen from lock and try_lock, each
 * followed by unlock when it took the mutex. Every atomic block is one atomic
 * instruction of the code or one futex call.
 *
 * The word: 0 free, 1 held, 2 held with sleepers (free, held,
 * held_with_sleepers). The futex: FUTEX_WAIT compares the word and queues the
 * caller in one step; FUTEX_WAKE releases one sleeper. (A spurious return
 * from the wait is the same as a wake that finds the word taken again, which
 * the search covers.)
 *
 * Build with -DNT=2|3 -DOPS=n; -DFAULT_... plants one of the missed wake-ups
 * the tests expect spin to catch. */

#ifndef NT
#define NT 2
#endif
#ifndef OPS
#define OPS 2
#endif

#define FREE 0
#define HELD 1
#define SLEEPERS 2

byte W;                  /* word_ */
bool asleep[NT];         /* t sleeps in FUTEX_WAIT, not yet woken */
byte holders;            /* ghost: threads holding the mutex */
byte finished;           /* ghost: threads done */

inline acquired()
{
    holders++;
    assert(holders == 1)   /* mutual exclusion */
}

/* futex_wait(word_, held_with_sleepers) */
inline futex_wait()
{
#ifndef FAULT_CHECK_THEN_SLEEP
    atomic {                                               /* the kernel compares and queues in one step */
        if
        :: W == SLEEPERS -> asleep[_pid] = true
        :: else -> skip                                    /* the word changed: return at once */
        fi
    }
#else
    if                                                     /* fault: looked at first, queued later */
    :: W == SLEEPERS -> asleep[_pid] = true
    :: else -> skip
    fi;
#endif
    !asleep[_pid]
}

/* futex_wake_one(word_) */
inline futex_wake_one()
{
    atomic {
        if
        :: asleep[0] -> asleep[0] = false
        :: asleep[1] -> asleep[1] = false
#if NT > 2
        :: asleep[2] -> asleep[2] = false
#endif
        :: else -> skip                                    /* nobody sleeps */
        fi
    }
}

/* try_lock, and lock's fast path: compare_and_swap(free, held). */
inline try_lock(got)
{
    atomic {
        found = W;
        if
        :: W == FREE -> W = HELD; got = true; acquired()
        :: else -> got = false
        fi
    }
}

/* lock_slow(found) */
inline lock_slow()
{
    if
    :: found != SLEEPERS ->
        atomic { found = W; W = SLEEPERS; if :: found == FREE -> acquired() :: else -> skip fi }   /* exchange(held_with_sleepers) */
    :: else -> skip
    fi;
    do
    :: found == FREE -> break
    :: else ->
        futex_wait();
#ifndef FAULT_WOKEN_TAKES_HELD
        atomic { found = W; W = SLEEPERS; if :: found == FREE -> acquired() :: else -> skip fi }   /* exchange(held_with_sleepers) */
#else
        atomic {                                           /* fault: the woken thread takes it as held, as if alone */
            found = W;
            if :: W == FREE -> W = HELD; acquired() :: else -> W = SLEEPERS fi
        }
#endif
    od
}

inline unlock()
{
    atomic {                                               /* fetch_sub(1): from held, the releasing step */
        assert(W != FREE);
        found = W;
        W = W - 1;
        if :: found == HELD -> holders-- :: else -> skip fi
    }
    if
    :: found != HELD ->
        /* unlock_slow */
        atomic { W = FREE; holders-- };                    /* exchange(free): the releasing step */
        futex_wake_one()
    :: else -> skip
    fi
}

active [NT] proctype thread()
{
    byte ops = OPS;
    byte found;
    bool got, blocking;
    do
    :: ops > 0 ->
        ops--;
        got = false;
        if
        :: blocking = false                                /* try_lock */
        :: blocking = true                                 /* lock: try_lock's step, then lock_slow */
        fi;
        try_lock(got);
        if
        :: blocking && !got -> lock_slow(); got = true
        :: else -> skip
        fi;
        if
        :: got ->
progress_took:
            unlock()
        :: else -> skip
        fi
    :: else -> break
    od;
    finished++;
end_done:
    skip
}

/* Checked in every state: at most one holder, and none while the word says free. */
active proctype invariants()
{
end_watch:
    atomic {
        !(holders <= 1 && (W == FREE -> holders == 0 : true)) ->
        assert(holders <= 1);                              /* unreached: these run only on a violation */
        assert(W == FREE -> holders == 0 : true)           /* a free word has no holder; unreached: */
    }
}

/* Once every thread is done: the mutex is free and nobody sleeps. */
active proctype at_the_end()
{
end_wait:
    finished == NT ->
    assert(W == FREE && holders == 0)
}
