# The window on Linux: GTK 3 with WebKitGTK (gtk/).
pkg_check_modules(WEBVIEW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0)
target_link_libraries(krl_shell PUBLIC PkgConfig::WEBVIEW)
# The page is served under a URI scheme of the program's own (gtk/page_scheme.cpp,
# shell_config.hpp).
target_compile_definitions(krl_shell PUBLIC KRL_PAGE_SCHEME="kavrel" KRL_PAGE_HOST="app")

add_executable(kavrel-plugins-manager main.cpp)
target_link_libraries(kavrel-plugins-manager PRIVATE krl_shell krl_window_page krl_window_icons)

# The start-up benchmark's program (bench/startup.py builds it on demand).
add_executable(krl-startup-bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/startup_shell.cpp)
target_link_libraries(krl-startup-bench PRIVATE krl_shell krl_window_page krl_window_icons)
# The least WebKitGTK window, timed beside the program by bench/startup.py --against.
add_executable(krl-webkit-floor EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/webkit_floor.cpp)
target_link_libraries(krl-webkit-floor PRIVATE PkgConfig::WEBVIEW)

include(GNUInstallDirs)
install(TARGETS kavrel-plugins-manager RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/com.kavrel.pluginsmanager.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size IN LISTS KRL_ICON_SIZES)
  install(FILES ${KRL_ICON_DIR}/${size}x${size}/apps/com.kavrel.pluginsmanager.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/icons/com.kavrel.pluginsmanager.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
