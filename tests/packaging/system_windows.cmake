# The NSIS setup and the MSI of the Windows build, installed, updated and removed under
# Wine, both signed with a certificate made for the run. They install into the same folder
# of their own Wine prefix (not the one the test programs run in: they plant the WebView2
# Runtime's registry keys, which the window's start test must not see), one at a time.
set(KRL_PACKAGING_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix-packaging)
find_program(KRL_MAKENSIS makensis)
find_program(KRL_OSSLSIGNCODE osslsigncode)
find_program(KRL_WIXL wixl)
if(KRL_MAKENSIS AND KRL_WINE AND KRL_OSSLSIGNCODE)
  add_test(NAME windows_installer
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows_installer_test.sh ${PROJECT_BINARY_DIR} ${KRL_PACKAGING_WINEPREFIX} "${KRL_PWSH}")
  set_tests_properties(windows_installer PROPERTIES TIMEOUT 600 LABELS packaging RESOURCE_LOCK windows_packaging_prefix)
endif()
if(KRL_WIXL AND KRL_WINE AND KRL_OSSLSIGNCODE)
  add_test(NAME windows_msi
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows_msi_test.sh ${PROJECT_BINARY_DIR} ${KRL_PACKAGING_WINEPREFIX})
  set_tests_properties(windows_msi PROPERTIES TIMEOUT 600 LABELS packaging RESOURCE_LOCK windows_packaging_prefix)
endif()
# The administrator's policy in the prefix's registry; alone, since every program started
# in the prefix meanwhile would read it.
if(KRL_WINE)
  add_test(NAME windows_machine_policy
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows_policy_test.sh ${PROJECT_BINARY_DIR} ${KRL_WINEPREFIX})
  set_tests_properties(windows_machine_policy PROPERTIES TIMEOUT 300 LABELS packaging RUN_SERIAL TRUE)
endif()
