/* mcs_mutex (locks/mcs_mutex.hpp) over every interleaving of NT threads, each
 * making OPS operations chosen from lock and try_lock, each followed by
 * unlock when it took the mutex. Every atomic block is one atomic
 * instruction of the code; a wait on a flag (the code spins on it, yielding)
 * is a statement that blocks until the flag is set.
 *
 * Links as in the code: 0 no_one, 1 holder_node (the mutex's own node),
 * t + 2 the waiting node thread t took for its wait. The code gives a node
 * back when the wait ends, and another waiter may take it; that is safe
 * because nothing writes a node whose waiter is not queued, which the
 * search checks at every write to one. A waiter that finds every node taken
 * (more waiters than nodes) takes the mutex if it is freed meanwhile.
 *
 * Build with -DNT=2|3 -DOPS=n; -DFAULT_... plants one of the lost hand-overs
 * the tests expect spin to catch. */

#ifndef NT
#define NT 2
#endif
#ifndef OPS
#define OPS 2
#endif

#define NO_ONE 0
#define HOLDER_NODE 1
#define ME (_pid + 2)

byte T;                  /* tail_ */
byte N;                  /* next_, the mutex's own node's link */
byte nnext[NT];          /* mcs_waiter::next of each thread's node */
bool granted[NT];        /* mcs_waiter::granted */
byte holders;            /* ghost: threads holding the mutex */
bool queued[NT];         /* ghost: t's node is in the queue (from its enqueue until its lock returns and gives it back) */
byte finished;           /* ghost: threads done */

inline acquired()
{
    holders++;
    assert(holders == 1)   /* mutual exclusion */
}

/* try_lock: compare_and_swap(tail_, no_one, holder_node). */
inline try_lock(got)
{
    atomic {
        if
        :: T == NO_ONE -> T = HOLDER_NODE; got = true; acquired()
        :: else -> got = false
        fi
    }
}

/* lock_slow, after the fast path's try_lock failed. */
inline lock_slow()
{
    done = false;
    if
    :: skip                                                /* take_mcs_waiter found a node */
    :: atomic {                                            /* every node taken: try_lock until one comes back */
           T == NO_ONE -> T = HOLDER_NODE; acquired(); done = true
       }
    fi;
    do
    :: done -> break
    :: else ->
        last = T;                                          /* tail_.load */
        if
        :: last == NO_ONE ->
            atomic {                                       /* freed meanwhile: compare_and_swap(no_one, holder_node) */
                if
                :: T == NO_ONE -> T = HOLDER_NODE; acquired(); done = true
                :: else -> skip
                fi
            }
        :: else ->
            nnext[_pid] = NO_ONE;                          /* node.next.exchange(no_one) */
            granted[_pid] = false;                         /* node.granted.exchange(0) */
            atomic {                                       /* compare_and_swap(tail_, last, me) */
                if
                :: T == last -> T = ME; queued[_pid] = true; ok = true
                :: else -> ok = false
                fi
            }
            if
            :: ok ->
                if                                         /* link behind the predecessor */
                :: last == HOLDER_NODE -> N = ME
                :: else -> assert(queued[last - 2]); nnext[last - 2] = ME   /* only a queued node is written: free again once its waiter holds */
                fi;
                atomic { granted[_pid] -> acquired() };    /* spin until the hand-over */
                succ = nnext[_pid];                        /* node.next.load */
                if
                :: succ == NO_ONE ->
                    N = NO_ONE;                            /* next_.exchange(no_one) */
                    atomic {                               /* compare_and_swap(tail_, me, holder_node) */
                        if
                        :: T == ME -> T = HOLDER_NODE; ok = true
                        :: else -> ok = false
                        fi
                    }
                    if
                    :: ok -> skip
                    :: else ->
#ifndef FAULT_NO_WAIT_FOR_LINK
                        atomic { nnext[_pid] != NO_ONE -> succ = nnext[_pid] }   /* spin for the successor's link */
#else
                        skip                               /* fault: the successor's link is not waited for */
#endif
                    fi
                :: else -> skip
                fi;
                if
                :: ok && succ == NO_ONE -> skip            /* the mutex's node is the last again */
                :: else -> N = succ                        /* next_.exchange(successor) */
                fi;
                queued[_pid] = false;
                done = true
            :: else -> skip                                /* the tail moved: try again */
            fi
        fi
    od
}

inline unlock()
{
    succ = N;                                              /* next_.load */
    ok = false;
    if
    :: succ == NO_ONE ->
        atomic {                                           /* compare_and_swap(tail_, holder_node, no_one) */
            if
            :: T == HOLDER_NODE -> T = NO_ONE; holders--; ok = true
            :: else -> skip
            fi
        }
    :: else -> skip
    fi;
    if
    :: ok -> skip
    :: else ->
        /* unlock_slow */
#ifndef FAULT_GIVE_UP_HAND_OVER
        atomic { N != NO_ONE -> succ = N };                /* spin for the waiter's link */
        atomic {                                           /* granted.exchange(1): the release */
            assert(queued[succ - 2] && !granted[succ - 2]);   /* only a queued, waiting node is handed the mutex */
            holders--;
            granted[succ - 2] = true
        }
#else
        if
        :: N != NO_ONE -> atomic { succ = N; holders--; granted[succ - 2] = true }
        :: else -> holders--                               /* fault: nobody linked yet, so nobody is woken */
        fi
#endif
    fi
}

active [NT] proctype thread()
{
    byte ops = OPS;
    byte last, succ;
    bool got, ok, done, blocking;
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

/* Once every thread is done: the mutex is free, with nobody queued. */
active proctype at_the_end()
{
end_wait:
    finished == NT ->
    assert(T == NO_ONE && N == NO_ONE && holders == 0)
}
