# Compiler settings shared by every target of the project.
#
# The numerics rely on plain IEEE double arithmetic: no fast-math, and no contraction of a*b+c
# into a fused multiply-add, so that results do not depend on the instruction set chosen.

add_library(cellfit_options INTERFACE)
add_library(cellfit::options ALIAS cellfit_options)

target_compile_options(cellfit_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion
  -ffp-contract=off -fno-fast-math)

# GCC 12 reports a bogus overlapping memcpy inside libstdc++'s inlined string concatenation at
# -O3 (-Wrestrict); the warning says nothing about this project's code.
target_compile_options(cellfit_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)

if(CELLFIT_WARNINGS_AS_ERRORS)
  target_compile_options(cellfit_options INTERFACE -Werror)
endif()

if(CELLFIT_SANITIZE)
  target_compile_options(cellfit_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(cellfit_options INTERFACE -fsanitize=address,undefined)
endif()

# cellfit_add_library(NAME <name> DEPENDS <targets...>)
# Builds cellfit_<name> (alias cellfit::<name>) from the sources in src/ with the public
# headers in include/.
function(cellfit_add_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT sources)
    # A subsystem whose sources are still to come: an empty translation unit keeps the tree
    # configurable.
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/empty.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(cellfit_${ARG_NAME} STATIC ${sources})
  add_library(cellfit::${ARG_NAME} ALIAS cellfit_${ARG_NAME})
  target_include_directories(cellfit_${ARG_NAME}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(cellfit_${ARG_NAME} PUBLIC ${ARG_DEPENDS} PRIVATE cellfit::options)
endfunction()
