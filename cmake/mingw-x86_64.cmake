# Toolchain for the x86-64 Windows build: Debian's MinGW-w64 compilers of the posix
# thread model (the win32 model has no std::mutex or std::future), its static zlib, and
# the static libyaml that scripts/setup builds into the build tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VARN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VARN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VARN_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VARN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The static archive, not the import library of zlib1.dll.
set(ZLIB_LIBRARY /usr/${VARN_MINGW_TRIPLE}/lib/libz.a)
set(ZLIB_INCLUDE_DIR /usr/${VARN_MINGW_TRIPLE}/include)
