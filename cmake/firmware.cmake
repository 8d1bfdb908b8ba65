# plim_firmware_library(NAME SOURCES... [DEPS ...] [HOST_DEPS ...])
#
# A library of firmware code (lib/, applications/). Its sources see the firmware's include root
# (lib/) and are built with firmware_libc.h forced in, so that their malloc family is served
# by the firmware heap and their printf family writes to the calling thread's stdout. DEPS are
# other firmware libraries, HOST_DEPS system libraries found on the host (libqrencode,
# cJSON...).
#
# The firmware's checks hold in every build type, as on the device: assert() in firmware code
# stays a fatal check in optimised builds too (NDEBUG is for host code only).
function(plim_firmware_library name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS;HOST_DEPS" ${ARGN})
  add_library(${name} STATIC ${F_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/lib)
  target_link_libraries(${name} PUBLIC ${F_DEPS} ${F_HOST_DEPS} PRIVATE plim_warnings)
  if(NOT name STREQUAL "vemi_core")
    target_link_libraries(${name} PUBLIC vemi_core)
  endif()
  target_compile_options(${name} PRIVATE
    -UNDEBUG -include ${PROJECT_SOURCE_DIR}/lib/vemi/core/firmware_libc.h)
endfunction()
