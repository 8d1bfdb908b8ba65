# One warning policy for every target of the project: plim_warnings is linked privately by each
# library and executable, so third-party headers found on the system stay out of it.
add_library(plim_warnings INTERFACE)
target_compile_options(plim_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Wformat=2 -Wundef -Wmissing-declarations
  -Wimplicit-fallthrough
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>)
if(PLIM_WERROR)
  target_compile_options(plim_warnings INTERFACE -Werror)
endif()
