# The lock kinds, one line each. Everything else is made from this table: the
# programs and their manifest, the type lists of the lock-contract and dinner
# suites, the microbenchmark's cases and the programs the codegen check reads.
#
# role: program    a kind of the 35 programs
#       reference  built beside them and compared only when asked
#                  (--with-references, or --kinds NAME,...)
#       extra      a user's own kind (FORKBENCH_EXTRA_LOCK_KINDS): 12 programs,
#                  compared by default
# static: constant  a static mutex is ready as all-zero storage (constinit)
#         dynamic   a static mutex needs its start-up initialiser

set(FORKBENCH_LOCK_KINDS)

# A refused kind stops the configuration. A user's kinds stay in the build
# folder's cache, so the refusal says how to take them out again.
function(forkbench_refuse_kind text)
    if(FORKBENCH_EXTRA_LOCK_KINDS)
        string(APPEND text "\nFORKBENCH_EXTRA_LOCK_KINDS stays set in ${CMAKE_BINARY_DIR} until it is changed: "
                           "correct it, or take your kinds out with -DFORKBENCH_EXTRA_LOCK_KINDS= "
                           "(for example: cmake --preset release -DFORKBENCH_EXTRA_LOCK_KINDS=)")
    endif()
    message(FATAL_ERROR "${text}")
endfunction()

# One row of the table. HEADER is relative to the source folder or absolute.
function(forkbench_lock_kind name header class role static label)
    if(NOT name MATCHES "^[a-z][a-z0-9]*$")
        forkbench_refuse_kind("lock kind '${name}': a kind's name is lower-case letters and digits, starting with a letter")
    endif()
    if(name IN_LIST FORKBENCH_LOCK_KINDS)
        forkbench_refuse_kind("lock kind '${name}' is named twice; give the extra kind another name")
    endif()
    if(NOT class MATCHES "^(::)?[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*$")
        forkbench_refuse_kind("lock kind '${name}': '${class}' is not a class name (namespace::class)")
    endif()
    cmake_path(ABSOLUTE_PATH header BASE_DIRECTORY ${PROJECT_SOURCE_DIR} NORMALIZE)
    if(header MATCHES "[\"\n\\\\]")
        forkbench_refuse_kind("lock kind '${name}': the header's path may not hold a quote, backslash or newline")
    endif()
    if(NOT EXISTS ${header} OR IS_DIRECTORY ${header})
        forkbench_refuse_kind("lock kind '${name}': no header file ${header}")
    endif()
    set(FORKBENCH_LOCK_KINDS ${FORKBENCH_LOCK_KINDS} ${name} PARENT_SCOPE)
    set(FORKBENCH_LOCK_KIND_${name}_HEADER ${header} PARENT_SCOPE)
    set(FORKBENCH_LOCK_KIND_${name}_CLASS ${class} PARENT_SCOPE)
    set(FORKBENCH_LOCK_KIND_${name}_ROLE ${role} PARENT_SCOPE)
    set(FORKBENCH_LOCK_KIND_${name}_STATIC ${static} PARENT_SCOPE)
    set(FORKBENCH_LOCK_KIND_${name}_LABEL ${label} PARENT_SCOPE)
endfunction()

#                   name   header                    class                      role       static    label
forkbench_lock_kind(count  locks/counting_mutex.hpp  forkbench::counting_mutex  program    constant  "counting")
forkbench_lock_kind(bts    locks/bts_mutex.hpp       forkbench::bts_mutex       program    constant  "bit-test-and-set")
forkbench_lock_kind(cs     locks/cs_mutex.hpp        forkbench::cs_mutex        program    dynamic   "critical section")
forkbench_lock_kind(std    locks/std_mutex.hpp       forkbench::std_mutex       reference  dynamic   "std::mutex")
forkbench_lock_kind(ticket locks/ticket_mutex.hpp    forkbench::ticket_mutex    reference  constant  "ticket")
forkbench_lock_kind(mcs    locks/mcs_mutex.hpp       forkbench::mcs_mutex       reference  constant  "MCS queue")
forkbench_lock_kind(ttas   locks/ttas_mutex.hpp      forkbench::ttas_mutex      reference  constant  "test-and-test-and-set")
forkbench_lock_kind(futex  locks/futex_mutex.hpp     forkbench::futex_mutex     reference  constant  "futex (Windows: SRW lock)")

# A user's own kinds: NAME=HEADER:CLASS, several as a CMake list.
set(FORKBENCH_EXTRA_LOCK_KINDS "" CACHE STRING
    "Your own lock kinds, NAME=HEADER:CLASS each (a ;-list): 12 programs forkbench_NAME... each")
foreach(extra IN LISTS FORKBENCH_EXTRA_LOCK_KINDS)
    if(NOT extra MATCHES "^([^=]+)=([^:]+):(.+)$")
        forkbench_refuse_kind("FORKBENCH_EXTRA_LOCK_KINDS: '${extra}' is not NAME=HEADER:CLASS "
                              "(for example spin=/home/me/spin_mutex.hpp:mine::spin_mutex)")
    endif()
    forkbench_lock_kind(${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} extra dynamic ${CMAKE_MATCH_3})
endforeach()

# An extra kind is checked against the lock contract before anything is built
# from it, so that a class that misses it stops here with the contract's words.
function(forkbench_check_lock_contract name)
    set(header ${FORKBENCH_LOCK_KIND_${name}_HEADER})
    set(class ${FORKBENCH_LOCK_KIND_${name}_CLASS})
    set(dir ${CMAKE_BINARY_DIR}/lock_kind_checks/${name})
    file(WRITE ${dir}/check.cpp
        "#include \"${header}\"\n#include \"locks/lock_contract.hpp\"\n"
        "static_assert(forkbench::meets_lock_contract<${class}>());\nint main() {}\n")
    try_compile(meets ${dir}/build SOURCES ${dir}/check.cpp
                CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}"
                CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
                OUTPUT_VARIABLE output)
    if(meets)
        return()
    endif()
    string(REGEX MATCHALL "static assertion failed: [^\n]*" broken "${output}")
    if(broken)
        list(REMOVE_DUPLICATES broken)
        list(TRANSFORM broken REPLACE "^static assertion failed: " "")
        list(JOIN broken "; " why)
    else()
        string(REGEX MATCH "error: [^\n]*" why "${output}")
        if(NOT why)
            set(why "it does not compile")
        endif()
    endif()
    forkbench_refuse_kind("lock kind '${name}': ${class} from ${header} does not meet the lock contract: ${why}")
endfunction()

set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
foreach(kind IN LISTS FORKBENCH_LOCK_KINDS)
    if(FORKBENCH_LOCK_KIND_${kind}_ROLE STREQUAL "extra")
        forkbench_check_lock_contract(${kind})
    endif()
endforeach()
unset(CMAKE_TRY_COMPILE_TARGET_TYPE)

# Every kind for the code that covers them all (the suites, the
# microbenchmark): lock_kinds::all<List> is List<one kind, ...>, each kind
# with its mutex class, name, role and the name of its microbenchmark cases:
# the class's own name less "_mutex" (uncontended/counting for
# forkbench::counting_mutex), or the kind's name where that is taken.
function(forkbench_write_lock_kinds_header path)
    set(includes "")
    set(kinds "")
    set(names "")
    set(cases "")
    foreach(kind IN LISTS FORKBENCH_LOCK_KINDS)
        string(REGEX REPLACE "^.*::" "" case ${FORKBENCH_LOCK_KIND_${kind}_CLASS})
        string(REGEX REPLACE "(.)_mutex$" "\\1" case ${case})
        if(case IN_LIST cases)
            set(case ${kind})
        endif()
        while(case IN_LIST cases)
            string(APPEND case "_kind")
        endwhile()
        list(APPEND cases ${case})
        string(APPEND includes "#include \"${FORKBENCH_LOCK_KIND_${kind}_HEADER}\"\n")
        string(APPEND kinds
            "struct ${kind}_kind {\n"
            "    using mutex = ${FORKBENCH_LOCK_KIND_${kind}_CLASS};\n"
            "    static constexpr char const* name = \"${kind}\";\n"
            "    static constexpr char const* case_name = \"${case}\";\n"
            "    static constexpr lock_role role = lock_role::${FORKBENCH_LOCK_KIND_${kind}_ROLE};\n"
            "};\n\n")
        list(APPEND names ${kind}_kind)
    endforeach()
    list(JOIN names ", " list)
    file(CONFIGURE OUTPUT ${path} @ONLY CONTENT
"#pragma once
// Made by the build from the table in builds/lock_kinds.cmake; do not edit.

${includes}
namespace forkbench::lock_kinds {

enum class lock_role { program, reference, extra };

${kinds}template <template <class...> class List>
using all = List<${list}>;

} // namespace forkbench::lock_kinds
")
endfunction()

set(FORKBENCH_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
forkbench_write_lock_kinds_header(${FORKBENCH_GENERATED_DIR}/forkbench/lock_kinds.hpp)
