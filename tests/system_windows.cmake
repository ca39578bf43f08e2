# The tests on Windows (built with mingw-w64, run under Wine).
# Linux's own mechanisms, with nothing to run on Windows: pkexec with a second account,
# and the development server started as a child process.
list(REMOVE_ITEM KRL_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/elevated_install_test.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/devserver_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/devserver_install_test.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/resumed_download_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/studio_test.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/studio_files_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/trust_client_test.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/delta_update_test.cpp)
# The attack and fault suites drive the Linux program with its own tools (a tmpfs mount, a
# killed process, the development server); the unpacker they attack is the same on Windows,
# where unpack_test runs its table of hostile archives.
list(REMOVE_ITEM KRL_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/attack_test.cpp
     ${CMAKE_CURRENT_SOURCE_DIR}/fault_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/placement_fault_test.cpp)
# PowerShell runs on the build machine (pwsh), not under Wine, whose powershell.exe is a stub.
list(REMOVE_ITEM KRL_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/powershell_run_test.cpp)
# Tests of the Win32 layer itself.
file(GLOB KRL_WINDOWS_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*_test.cpp)
list(APPEND KRL_TEST_SOURCES ${KRL_WINDOWS_TESTS})
# A program that reports the arguments it receives, for the tests of starting programs.
add_executable(krl-args-echo windows/args_echo.cpp)
target_link_libraries(krl-args-echo PRIVATE nlohmann_json::nlohmann_json)
# A program put in the current folder under the names of system programs.
add_executable(krl-planted-program windows/planted_program.cpp)
target_link_options(krl-planted-program PRIVATE -municode)
# A program put where the system's PowerShell is looked for, for the installer's start.
add_executable(krl-starter-standin windows/starter_standin.cpp)
target_link_libraries(krl-starter-standin PRIVATE nlohmann_json::nlohmann_json)
# The update's starter script for a shell test to run with the build machine's pwsh.
add_executable(krl-starter-script windows/starter_script.cpp)
target_link_libraries(krl-starter-script PRIVATE krl_commands)
# Listing a program's tests starts it under Wine, which can be slow on a busy machine.
set(KRL_TEST_DISCOVERY_TIMEOUT 300)
# Every test program reads and writes its standard streams as bytes.
set(KRL_TEST_EXTRA_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/windows/binary_streams.cpp)
