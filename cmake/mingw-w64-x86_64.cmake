# Cross-build for 64-bit Windows with Debian's mingw-w64 (the posix-threads variant, for std::thread).
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DTOVRIN_WINDOWS_DEPS=<folder made by scripts/windows-deps>
#
# The programs link the GCC runtime, the C++ library and winpthreads statically, so an .exe needs no DLL beyond
# the system's. Tests run under wine (the emulator below) on the build machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOVRIN_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TOVRIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOVRIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TOVRIN_MINGW_TRIPLE}-windres)
set(CMAKE_STRIP ${TOVRIN_MINGW_TRIPLE}-strip CACHE FILEPATH "strip for Windows programs")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--build-id")
# Windows 10 and later: the high-resolution waitable timer and the system-preferred random generator.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")

# Libraries built for Windows (libsodium) and header-only ones copied there (nlohmann-json).
set(TOVRIN_WINDOWS_DEPS "" CACHE PATH "Folder of the Windows builds of the project's libraries (scripts/windows-deps)")
set(CMAKE_FIND_ROOT_PATH /usr/${TOVRIN_MINGW_TRIPLE} ${TOVRIN_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(TOVRIN_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${TOVRIN_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

find_program(TOVRIN_WINE NAMES wine wine64)
if(TOVRIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOVRIN_WINE})
endif()
