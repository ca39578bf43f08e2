# The window on Linux: the real window under Xvfb, driven through WebKitWebDriver.

# The shell with the tests' own page (pages/) and two test commands.
add_executable(krl-window-test-shell test_shell.cpp)
target_link_libraries(krl-window-test-shell PRIVATE krl_shell krl_window_icons)
file(GLOB_RECURSE KRL_TEST_PAGE_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/pages/*)
krl_embed(TARGET krl-window-test-shell NAMESPACE krl_test_page BASE ${CMAKE_CURRENT_SOURCE_DIR}/pages
          FILES ${KRL_TEST_PAGE_FILES})

if(EXISTS ${PROJECT_SOURCE_DIR}/ui/index.html)
  set(KRL_HAS_PAGE 1)
endif()
# The tests ask the window to close as a desktop does, through the X server.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
add_executable(window_test window_test.cpp webdriver.cpp screen.cpp xvfb.cpp)
target_link_libraries(window_test PRIVATE krl_test_support GTest::gtest_main PkgConfig::X11)
add_dependencies(window_test krl-window-test-shell kavrel-plugins-manager)
target_compile_definitions(window_test PRIVATE
  KRL_TEST_SHELL="$<TARGET_FILE:krl-window-test-shell>"
  KRL_WINDOW_PROGRAM="$<TARGET_FILE:kavrel-plugins-manager>"
  KRL_WINDOW_ARTIFACTS="${CMAKE_CURRENT_SOURCE_DIR}/artifacts"
  KRL_HAS_PAGE=$<BOOL:${KRL_HAS_PAGE}>)
# Each case starts its own Xvfb, WebKitWebDriver and window; they share the machine's two
# cores with the rest of the tests, hence the generous limit.
gtest_discover_tests(window_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 240 LABELS window)

# A program that drives the program's window with its real page against the development
# server (e2e_test, page_states_test, window_shots), its pictures going under artifacts/.
function(krl_page_window_program name)
  add_executable(${name} ${name}.cpp webdriver.cpp screen.cpp xvfb.cpp)
  target_link_libraries(${name} PRIVATE krl_test_support GTest::gtest_main PkgConfig::X11)
  add_dependencies(${name} kavrel-plugins-manager krl-devserver)
  target_compile_definitions(${name} PRIVATE
    KRL_WINDOW_PROGRAM="$<TARGET_FILE:kavrel-plugins-manager>"
    KRL_WINDOW_ARTIFACTS="${CMAKE_CURRENT_SOURCE_DIR}/artifacts")
endfunction()

# The whole program end to end in its window, against the development server.
if(KRL_HAS_PAGE)
  krl_page_window_program(e2e_test)
  # Each scenario walks through many steps, each waiting on the window and the server.
  gtest_discover_tests(e2e_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 600 LABELS window)

  # The page's states over time and failure that only the real window shows.
  krl_page_window_program(page_states_test)
  gtest_discover_tests(page_states_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 300 LABELS window)

  # The pictures of the page's states, in both languages and at both widths, to be looked
  # at; run by hand (see its head), never by ctest.
  krl_page_window_program(window_shots)
endif()

# The Windows resource script compiles (version record, icon, manifest) where the
# cross-compiling resource compiler is installed.
find_program(KRL_WINDRES x86_64-w64-mingw32-windres)
if(KRL_WINDRES)
  add_test(NAME windows_resources
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check-windows-resources.sh ${KRL_WINDRES}
                   ${PROJECT_SOURCE_DIR}/packaging/windows/kavrel-plugins-manager.rc ${CMAKE_CURRENT_BINARY_DIR}
                   ${PROJECT_BINARY_DIR}/generated ${KRL_VERSION})
endif()

# The desktop file is one that desktops accept.
find_program(KRL_DESKTOP_FILE_VALIDATE desktop-file-validate)
if(KRL_DESKTOP_FILE_VALIDATE)
  add_test(NAME desktop_file
           COMMAND ${KRL_DESKTOP_FILE_VALIDATE} ${PROJECT_SOURCE_DIR}/packaging/linux/com.kavrel.pluginsmanager.desktop)
endif()
