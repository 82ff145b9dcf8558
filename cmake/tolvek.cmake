# Shared build settings: one INTERFACE target carries the warning flags that every
# library and binary of the project links.
add_library(tolvek_flags INTERFACE)
target_compile_options(tolvek_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wnon-virtual-dtor
  -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2)
target_compile_definitions(tolvek_flags INTERFACE
  BOOST_ASIO_NO_DEPRECATED)

# tolvek_library(NAME DEPS ...): the static library of one folder under src/,
# built from every source file in it.
function(tolvek_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX ".*/main\\.cpp$")
  if(NOT sources)
    # A folder whose sources are still to come: headers only for now.
    add_library(tolvek_${name} INTERFACE)
    target_include_directories(tolvek_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tolvek_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(tolvek_${name} STATIC ${sources})
  target_include_directories(tolvek_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tolvek_${name} PUBLIC ${ARG_DEPS} PRIVATE tolvek_flags)
endfunction()
