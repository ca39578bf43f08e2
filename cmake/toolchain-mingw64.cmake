# Cross-build for 64-bit Windows with mingw-w64 (g++-mingw-w64-x86-64-posix), linked
# statically, with Wine as the emulator so that CTest runs the Windows test programs.
#
# The libraries Debian ships no Windows builds of come from scripts/build-windows-deps.sh;
# KRL_WINDOWS_DEPS (a cache variable, or the environment variable of that name) names its
# prefix. KRL_WINEPREFIX names the private Wine prefix the emulator uses.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KRL_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KRL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KRL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KRL_MINGW_TRIPLET}-windres)

if(NOT KRL_WINDOWS_DEPS)
  if(DEFINED ENV{KRL_WINDOWS_DEPS})
    set(KRL_WINDOWS_DEPS "$ENV{KRL_WINDOWS_DEPS}/prefix")
  elseif(EXISTS /var/cache/krl-windows-deps/prefix)
    set(KRL_WINDOWS_DEPS /var/cache/krl-windows-deps/prefix)
  else()
    set(KRL_WINDOWS_DEPS "$ENV{HOME}/.cache/krl-windows-deps/prefix")
  endif()
endif()
set(KRL_WINDOWS_DEPS "${KRL_WINDOWS_DEPS}" CACHE PATH "Prefix of the Windows builds of the libraries")
# try_compile projects see only what is passed on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KRL_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${KRL_MINGW_TRIPLET} ${KRL_WINDOWS_DEPS})
set(CMAKE_PREFIX_PATH ${KRL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: zlib's .dll.a import library beside libz.a would pull in a DLL.
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)

# pkg-config sees the Windows prefix alone, never the machine's own .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${KRL_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained .exe: no libgcc, libstdc++ or winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 10 and later: the calls of the platform layer need it.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")

# Programs built here run under Wine: quiet, in a private prefix, no display needed.
if(NOT KRL_WINEPREFIX)
  if(DEFINED ENV{KRL_WINEPREFIX})
    set(KRL_WINEPREFIX "$ENV{KRL_WINEPREFIX}")
  else()
    set(KRL_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
  endif()
endif()
set(KRL_WINEPREFIX "${KRL_WINEPREFIX}" CACHE PATH "Private Wine prefix for running the Windows programs")
find_program(KRL_WINE NAMES wine wine64)
if(KRL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINEPREFIX=${KRL_WINEPREFIX} WINEDLLOVERRIDES=mscoree,mshtml=
      ${KRL_WINE})
endif()
