# The deliverables: one console program for each combination of the four
# settings, the first value of each list being its default. The lock kinds
# and their roles are the table in lock_kinds.cmake.

include(${CMAKE_CURRENT_LIST_DIR}/lock_kinds.cmake)
set(FORKBENCH_YIELD_SETTINGS off on)
set(FORKBENCH_PHILOSOPHER_COUNTS 5 16 32)
set(FORKBENCH_CHOPSTICK_PADDINGS 8000 0)
set(FORKBENCH_MEAL_COUNT 9999999)

# The library headers every program parses alike, parsed once for all of
# them (GCC's precompiled headers; the settings, defined on each program's
# command line, appear in none of them). They are most of a program's build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    file(WRITE ${CMAKE_BINARY_DIR}/generated/program_headers.cpp "// The precompiled headers of every program.\n")
    add_library(forkbench_program_headers OBJECT ${CMAKE_BINARY_DIR}/generated/program_headers.cpp)
    target_link_libraries(forkbench_program_headers PRIVATE forkbench_locks forkbench_threads)
    set(headers <atomic> <cstdint> <iostream> <mutex> <ostream> <boost/ref.hpp>
                <boost/date_time/posix_time/posix_time_types.hpp> <boost/thread/exceptions.hpp>
                <boost/thread/thread_time.hpp>)
    if(NOT FORKBENCH_PLATFORM_THREADS)
        list(APPEND headers <boost/thread/thread.hpp>)
    endif()
    target_precompile_headers(forkbench_program_headers PRIVATE ${headers})
endif()

# NAME: forkbench, then the tag of every setting that differs from its default.
function(forkbench_deliverable_name out kind yield count padding)
    set(name forkbench)
    list(GET FORKBENCH_LOCK_KINDS 0 default_kind)
    if(NOT kind STREQUAL default_kind)
        string(APPEND name "_${kind}")
    endif()
    if(yield STREQUAL "on")
        string(APPEND name "_yield")
    endif()
    if(NOT count EQUAL 5)
        string(APPEND name "${count}")
    endif()
    if(padding EQUAL 0)
        string(APPEND name "_nopad")
    endif()
    set(${out} ${name} PARENT_SCOPE)
endfunction()

# One program named NAME (target TARGET) in OUTPUT_DIR, with MEALS meals.
function(forkbench_add_deliverable target name kind yield count padding meals output_dir)
    add_executable(${target}
        ${PROJECT_SOURCE_DIR}/harness/main.cpp
        ${PROJECT_SOURCE_DIR}/harness/philosopher.cpp)
    if(yield STREQUAL "on")
        set(yield_value 1)
    else()
        set(yield_value 0)
    endif()
    if(FORKBENCH_LOCK_KIND_${kind}_STATIC STREQUAL "constant")
        set(constant_init 1)
    else()
        set(constant_init 0)
    endif()
    target_compile_definitions(${target} PRIVATE
        "FORKBENCH_LOCK_HEADER=\"${FORKBENCH_LOCK_KIND_${kind}_HEADER}\""
        FORKBENCH_LOCK_CLASS=${FORKBENCH_LOCK_KIND_${kind}_CLASS}
        FORKBENCH_LOCK_CONSTANT_INIT=${constant_init}
        FORKBENCH_YIELD=${yield_value}
        FORKBENCH_PHILOSOPHERS=${count}
        FORKBENCH_PADDING=${padding}
        FORKBENCH_MEALS=${meals})
    target_link_libraries(${target} PRIVATE forkbench_locks forkbench_threads)
    if(TARGET forkbench_program_headers)
        target_precompile_headers(${target} REUSE_FROM forkbench_program_headers)
    endif()
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME ${name}
        RUNTIME_OUTPUT_DIRECTORY ${output_dir})
endfunction()

# Three programs of a kind that take every value of the other three settings
# (yield, philosophers, padding) at least once, in two turns that the kinds
# take by their order in the table: over two kinds or more, every value of
# one setting is built beside every value of each other.
set(FORKBENCH_COVERING_TURNS 2)
set(FORKBENCH_COVERING_0 "off,5,0" "on,16,8000" "on,32,0")
set(FORKBENCH_COVERING_1 "on,5,8000" "off,16,0" "off,32,8000")

# Every delivered combination, as targets PREFIX<name> writing programs into
# OUTPUT_DIR, plus OUTPUT_DIR/deliverables.tsv listing each with its settings
# and its kind's role and label. The names go to the variable OUT_NAMES.
# With COVERING, of every kind only its three covering combinations.
function(forkbench_add_matrix prefix meals output_dir out_names)
    set(covering OFF)
    if("COVERING" IN_LIST ARGN)
        set(covering ON)
    endif()
    set(names)
    set(manifest "name\tlock_kind\tyield_between_attempts\tphilosopher_count\tchopstick_padding\tmeal_count\tlock_role\tlock_label\n")
    foreach(kind IN LISTS FORKBENCH_LOCK_KINDS)
        set(shapes)
        if(covering)
            list(FIND FORKBENCH_LOCK_KINDS ${kind} place)
            math(EXPR turn "${place} % ${FORKBENCH_COVERING_TURNS}")
            set(shapes ${FORKBENCH_COVERING_${turn}})
        endif()
        foreach(yield IN LISTS FORKBENCH_YIELD_SETTINGS)
            foreach(count IN LISTS FORKBENCH_PHILOSOPHER_COUNTS)
                foreach(padding IN LISTS FORKBENCH_CHOPSTICK_PADDINGS)
                    if(shapes AND NOT "${yield},${count},${padding}" IN_LIST shapes)
                        continue()
                    endif()
                    forkbench_deliverable_name(name ${kind} ${yield} ${count} ${padding})
                    if(name STREQUAL "forkbench")
                        continue() # every setting at its default is not delivered
                    endif()
                    if(name IN_LIST names)
                        forkbench_refuse_kind("two programs would be named ${name}: give the lock kind "
                                              "'${kind}' a name that is not a setting's tag")
                    endif()
                    forkbench_add_deliverable(${prefix}${name} ${name} ${kind} ${yield} ${count} ${padding}
                                              ${meals} ${output_dir})
                    list(APPEND names ${name})
                    string(APPEND manifest "${name}\t${kind}\t${yield}\t${count}\t${padding}\t${meals}"
                                           "\t${FORKBENCH_LOCK_KIND_${kind}_ROLE}\t${FORKBENCH_LOCK_KIND_${kind}_LABEL}\n")
                endforeach()
            endforeach()
        endforeach()
    endforeach()
    file(WRITE ${output_dir}/deliverables.tsv "${manifest}")
    set(${out_names} ${names} PARENT_SCOPE)
endfunction()
