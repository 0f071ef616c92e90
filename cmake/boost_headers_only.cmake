# A Windows cross build without a Boost built for Windows. The lock kinds use
# only the header-only parts of Boost (the no-deadline value, the exception
# types, the clock), so the build machine's Boost headers serve. They are
# staged in a folder of their own, so that no other header of the build
# machine is seen by the cross compiler.
find_path(FORKBENCH_HOST_BOOST_INCLUDE boost/version.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT FORKBENCH_HOST_BOOST_INCLUDE)
    message(FATAL_ERROR "Boost headers not found in /usr/include; install them with: sudo apt-get install -y libboost-dev")
endif()
set(staged ${CMAKE_BINARY_DIR}/boost-headers)
file(MAKE_DIRECTORY ${staged})
file(CREATE_LINK ${FORKBENCH_HOST_BOOST_INCLUDE}/boost ${staged}/boost SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${staged})
