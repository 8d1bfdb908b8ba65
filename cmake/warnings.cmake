# One warning policy for every target of the project: plim_warnings is linked privately by each
# library and executable, so third-party headers found on the system stay out of it.
add_library(plim_warnings INTERFACE)
target_compile_options(plim_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Wformat=2 -Wundef -Wmissing-declarations
  -Wimplicit-fallthrough
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>)
# GCC before 12.3 warns of overlapping copies inside libstdc++'s own string concatenation when
# it inlines it at -O2 and above (a false positive of those versions), which breaks optimised
# builds with -Werror.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 12.3)
  target_compile_options(plim_warnings INTERFACE
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-restrict>)
endif()
if(PLIM_WERROR)
  target_compile_options(plim_warnings INTERFACE -Werror)
endif()
