set(CMAKE_C_COMPILER ${MV_MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MV_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${MV_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Test programs run under Wine: the 64-bit build under wine64, the 32-bit
# build under the 32-bit loader (package wine32:i386), each in a prefix of
# its own architecture (WINEPREFIX, WINEARCH) that the caller sets up.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine)
endif()
