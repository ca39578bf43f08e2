# The window on Windows: the program that cannot start (no WebView2 under Wine), and the
# one window per session.
add_executable(windows_start_test windows_start_test.cpp ${PROJECT_SOURCE_DIR}/tests/windows/binary_streams.cpp)
target_link_libraries(windows_start_test PRIVATE krl_platform GTest::gtest_main)
add_dependencies(windows_start_test kavrel-plugins-manager)
target_compile_definitions(windows_start_test PRIVATE KRL_WINDOW_PROGRAM="$<TARGET_FILE:kavrel-plugins-manager>")
gtest_discover_tests(windows_start_test DISCOVERY_TIMEOUT ${KRL_TEST_DISCOVERY_TIMEOUT} PROPERTIES TIMEOUT 240)
add_executable(windows_single_instance_test windows_single_instance_test.cpp
               ${PROJECT_SOURCE_DIR}/tests/windows/binary_streams.cpp)
target_link_libraries(windows_single_instance_test PRIVATE krl_shell GTest::gtest_main)
# The shell's WebView2 headers (main_window.hpp names the window's class).
target_include_directories(windows_single_instance_test SYSTEM PRIVATE ${PROJECT_SOURCE_DIR}/src/shell/webview2/sdk
                           "${KRL_WEBVIEW2_SDK}/build/native/include")
gtest_discover_tests(windows_single_instance_test DISCOVERY_TIMEOUT ${KRL_TEST_DISCOVERY_TIMEOUT})
