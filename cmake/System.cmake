# The one place that chooses the target system. KRL_SYSTEM names it; everything that the
# build does its own way on a system follows from that name by one rule:
#  - a source file belongs to one system when its name ends in _<system>.cpp or when it
#    lies under a folder of that system (its own name, or its window toolkit's:
#    KRL_SYSTEM_FOLDERS_<system>); krl_system_sources leaves out every other system's;
#  - a folder whose build differs by system keeps each system's part in
#    system_<system>.cmake beside its CMakeLists.txt, which krl_system_part includes.
# A system without its files is refused here or by the first folder that lacks its part,
# never built with another system's pieces.

set(KRL_SYSTEMS linux windows macos)
set(KRL_BUILT_SYSTEMS linux windows)
set(KRL_SYSTEM_FOLDERS_linux linux gtk)
set(KRL_SYSTEM_FOLDERS_windows windows webview2)
set(KRL_SYSTEM_FOLDERS_macos macos)

# The default follows the compiler's target (a cross build's toolchain file sets
# CMAKE_SYSTEM_NAME), so a plain configure needs no setting.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(krl_target_system linux)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(krl_target_system windows)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(krl_target_system macos)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" krl_target_system)
endif()
set(KRL_SYSTEM "${krl_target_system}" CACHE STRING "The system to build for: linux, windows (macos is not built yet)")
set_property(CACHE KRL_SYSTEM PROPERTY STRINGS ${KRL_SYSTEMS})

if(KRL_SYSTEM STREQUAL "macos")
  message(FATAL_ERROR "KRL_SYSTEM is macos: the manager is not built for macOS yet (it has no platform files, "
                      "system rules or window for it); build for linux or windows")
endif()
if(NOT KRL_SYSTEM IN_LIST KRL_BUILT_SYSTEMS)
  message(FATAL_ERROR "KRL_SYSTEM must be linux or windows (macos is not built yet), not \"${KRL_SYSTEM}\"")
endif()
if(NOT KRL_SYSTEM STREQUAL krl_target_system)
  message(FATAL_ERROR "KRL_SYSTEM is ${KRL_SYSTEM}, but the compiler builds for ${CMAKE_SYSTEM_NAME}: a Windows "
                      "build takes -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake (scripts/test-windows.sh)")
endif()

# krl_system_sources(<variable> <folder>...): the .cpp files under the folders, with every
# other system's files left out (see the rule above).
function(krl_system_sources variable)
  set(found "")
  foreach(folder IN LISTS ARGN)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*.cpp)
    foreach(file IN LISTS files)
      file(RELATIVE_PATH relative ${folder} ${file})
      set(keep TRUE)
      foreach(other IN LISTS KRL_SYSTEMS)
        if(other STREQUAL KRL_SYSTEM)
          continue()
        endif()
        if(relative MATCHES "_${other}\\.cpp$")
          set(keep FALSE)
        endif()
        foreach(other_folder IN LISTS KRL_SYSTEM_FOLDERS_${other})
          if(relative MATCHES "(^|/)${other_folder}/")
            set(keep FALSE)
          endif()
        endforeach()
      endforeach()
      if(keep)
        list(APPEND found ${file})
      endif()
    endforeach()
  endforeach()
  set(${variable} ${found} PARENT_SCOPE)
endfunction()

# krl_system_part([<folder>]): includes <folder>/system_<KRL_SYSTEM>.cmake (the calling
# folder's by default), where that folder keeps what its build does on this system alone.
# A macro, so that what the part sets is seen by the folder that calls it.
macro(krl_system_part)
  if(${ARGC} GREATER 0)
    set(krl_part_folder ${ARGV0})
  else()
    set(krl_part_folder ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT EXISTS ${krl_part_folder}/system_${KRL_SYSTEM}.cmake)
    message(FATAL_ERROR "${krl_part_folder} has no system_${KRL_SYSTEM}.cmake: what it builds for ${KRL_SYSTEM} is not written yet")
  endif()
  include(${krl_part_folder}/system_${KRL_SYSTEM}.cmake)
endmacro()
