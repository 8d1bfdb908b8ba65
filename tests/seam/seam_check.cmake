# The seam between the firmware and the board, checked on the sources and on the build:
#
# 1. No file under lib/ or applications/ includes a host operating-system header (POSIX or
#    Linux: unistd.h, pthread.h, sys/..., netinet/..., strings.h...) or one of the board's own
#    headers (anything that exists only under targets/). The firmware reaches the board through
#    the contracts in lib/port/include and nothing else. The compiler's own headers (the C and
#    C++ libraries, sanitizer/ under the sanitizer feature test) and the Debian libraries the
#    firmware is built on (cJSON, c-ares, llhttp, wslay, OpenSSL in the TLS port...) are fine.
# 2. No firmware source is compiled with a folder of targets/ on its include path
#    (compile_commands.json of the build).
#
# cmake -DSOURCE_DIR=<tree> -DBUILD_DIR=<build> -P seam_check.cmake; fails with one line per
# finding.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT BUILD_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=... -DBUILD_DIR=... -P seam_check.cmake")
endif()

# Host operating-system headers: whole names, and folders whose every header is one.
set(host_headers
  aio.h alloca.h arpa/inet.h byteswap.h dirent.h dlfcn.h endian.h err.h execinfo.h fcntl.h
  fnmatch.h ftw.h getopt.h glob.h grp.h ifaddrs.h libgen.h link.h malloc.h mntent.h mqueue.h
  netdb.h poll.h pthread.h pty.h pwd.h sched.h semaphore.h spawn.h strings.h syslog.h termio.h
  termios.h ucontext.h unistd.h utime.h utmp.h wordexp.h)
set(host_folders arpa asm bits gnu linux net netinet netpacket sys)

set(findings "")

# Every header under targets/, by each of the include spellings that could reach it
# ("board.h", "kernel/board.h", "include/kernel/board.h"...).
file(GLOB_RECURSE board_files LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR}/targets
     ${SOURCE_DIR}/targets/*.h ${SOURCE_DIR}/targets/*.hpp)
set(board_spellings "")
foreach(file IN LISTS board_files)
  set(rest "${file}")
  while(TRUE)
    list(APPEND board_spellings "${rest}")
    string(FIND "${rest}" "/" slash)
    if(slash EQUAL -1)
      break()
    endif()
    math(EXPR slash "${slash} + 1")
    string(SUBSTRING "${rest}" ${slash} -1 rest)
  endwhile()
endforeach()

# Where firmware includes resolve: next to the including file, then the firmware's roots.
set(firmware_roots ${SOURCE_DIR}/lib ${SOURCE_DIR}/lib/port/include ${SOURCE_DIR}/applications
                   ${SOURCE_DIR}/applications/services)

file(GLOB_RECURSE firmware_files LIST_DIRECTORIES false
     ${SOURCE_DIR}/lib/*.c ${SOURCE_DIR}/lib/*.cc ${SOURCE_DIR}/lib/*.cpp ${SOURCE_DIR}/lib/*.h
     ${SOURCE_DIR}/lib/*.hpp ${SOURCE_DIR}/lib/*.inc
     ${SOURCE_DIR}/applications/*.c ${SOURCE_DIR}/applications/*.cc
     ${SOURCE_DIR}/applications/*.cpp ${SOURCE_DIR}/applications/*.h
     ${SOURCE_DIR}/applications/*.hpp ${SOURCE_DIR}/applications/*.inc)
foreach(file IN LISTS firmware_files)
  file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
  get_filename_component(here ${file} DIRECTORY)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]+[>\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*$" "\\1" name "${line}")
    # A firmware header of that name wins: the include is the firmware's own.
    set(own FALSE)
    foreach(root IN ITEMS ${here} ${firmware_roots})
      if(EXISTS ${root}/${name} AND NOT IS_DIRECTORY ${root}/${name})
        set(own TRUE)
        break()
      endif()
    endforeach()
    if(own)
      continue()
    endif()
    string(REGEX REPLACE "/.*$" "" folder "${name}")
    if(name IN_LIST host_headers OR (name MATCHES "/" AND folder IN_LIST host_folders))
      list(APPEND findings "${shown}: host header <${name}>")
    elseif(name IN_LIST board_spellings)
      list(APPEND findings "${shown}: board header \"${name}\" (only under targets/)")
    endif()
  endforeach()
endforeach()

# The build: firmware sources never see a folder of targets/. CMake writes one key per line,
# "command" before "file".
set(database ${BUILD_DIR}/compile_commands.json)
if(NOT EXISTS ${database})
  list(APPEND findings "${database} is missing (CMAKE_EXPORT_COMPILE_COMMANDS)")
else()
  file(STRINGS ${database} entries REGEX "^[ \t]*\"(command|file)\": ")
  set(command "")
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^[ \t]*\"command\": ")
      set(command "${entry}")
      continue()
    endif()
    string(REGEX REPLACE "^[ \t]*\"file\": \"(.*)\",?$" "\\1" source "${entry}")
    string(FIND "${source}" "${SOURCE_DIR}/lib/" in_lib)
    string(FIND "${source}" "${SOURCE_DIR}/applications/" in_applications)
    if(NOT in_lib EQUAL 0 AND NOT in_applications EQUAL 0)
      continue()
    endif()
    foreach(flag IN ITEMS "-I" "-isystem " "-iquote " "-idirafter ")
      string(FIND "${command}" "${flag}${SOURCE_DIR}/targets" at)
      if(NOT at EQUAL -1)
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
        list(APPEND findings "${shown}: compiled with a board folder on its include path")
        break()
      endif()
    endforeach()
  endforeach()
endif()

if(findings)
  list(REMOVE_DUPLICATES findings)
  list(LENGTH findings n)
  string(REPLACE ";" "\n  " text "${findings}")
  message(FATAL_ERROR "firmware reaches past the board's contracts (${n}):\n  ${text}")
endif()
message(STATUS "the firmware reaches the board only through its contracts")
