# The window on Windows: Win32 with WebView2 (webview2/).
# The WebView2 SDK's headers and loader, restored by scripts/fetch-webview2-sdk.sh.
set(KRL_WEBVIEW2_SDK "" CACHE PATH "Folder of the Microsoft.Web.WebView2 package (scripts/fetch-webview2-sdk.sh)")
if(NOT EXISTS "${KRL_WEBVIEW2_SDK}/build/native/include/WebView2.h")
  message(FATAL_ERROR "KRL_WEBVIEW2_SDK must name the WebView2 SDK package folder (run scripts/fetch-webview2-sdk.sh)")
endif()
set(KRL_WEBVIEW2_LOADER "${KRL_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll")
target_include_directories(krl_shell SYSTEM PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/webview2/sdk
                           "${KRL_WEBVIEW2_SDK}/build/native/include")
target_link_libraries(krl_shell PUBLIC ole32 shell32 shlwapi user32 gdi32 uuid)
# WebView2 serves the page at an https address that it answers itself: ".invalid" can never
# reach the network, and the origin is a secure one (local storage, fetch) without a scheme
# of the program's own (shell_config.hpp).
target_compile_definitions(krl_shell PUBLIC KRL_PAGE_SCHEME="https" KRL_PAGE_HOST="app.kavrel.invalid")

# A windowed program (no console) with its version record, icon and manifest; the
# loader of the web view goes beside it, as the installer puts it.
enable_language(RC)
add_executable(kavrel-plugins-manager WIN32 main.cpp ${PROJECT_SOURCE_DIR}/packaging/windows/kavrel-plugins-manager.rc)
target_include_directories(kavrel-plugins-manager PRIVATE ${PROJECT_SOURCE_DIR}/packaging/windows)
target_link_libraries(kavrel-plugins-manager PRIVATE krl_shell krl_window_page krl_window_icons)
add_custom_command(TARGET kavrel-plugins-manager POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KRL_WEBVIEW2_LOADER} $<TARGET_FILE_DIR:kavrel-plugins-manager>)
install(TARGETS kavrel-plugins-manager RUNTIME DESTINATION .)
install(FILES ${KRL_WEBVIEW2_LOADER} DESTINATION .)
