# The Linux packages and installer, and the release files checked on Linux.

# The winget manifest a release writes, against winget's schema (Debian's python3-yaml and
# python3-jsonschema; the scripts need no program of this build).
add_test(NAME winget_manifest COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/winget_manifest_test.sh)
set_tests_properties(winget_manifest PROPERTIES LABELS packaging TIMEOUT 120)

# The signing script of the Windows files, with certificates and a timestamp server made by
# the test (osslsigncode, openssl, and mingw-w64 for a small program to sign).
find_program(KRL_OSSLSIGNCODE osslsigncode)
find_program(KRL_MINGW_GCC x86_64-w64-mingw32-gcc)
if(KRL_OSSLSIGNCODE AND KRL_MINGW_GCC)
  add_test(NAME windows_signing COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows_signing_test.sh)
  set_tests_properties(windows_signing PROPERTIES LABELS packaging TIMEOUT 120)
endif()

if(NOT TARGET kavrel-plugins-manager)
  return()
endif()

# The installer of this build, made once for the tests that need it, signed with a key made
# for the tests (the installer trusts that key instead of the build's).
set(KRL_TEST_INSTALLER ${CMAKE_CURRENT_BINARY_DIR}/Kavrel-Plugins-Manager-setup)
add_test(NAME linux_installer_build
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/make_signed_installer.sh ${PROJECT_BINARY_DIR} $<TARGET_FILE:krl>
                 ${KRL_TEST_INSTALLER})
set_tests_properties(linux_installer_build PROPERTIES FIXTURES_SETUP linux_installer LABELS packaging TIMEOUT 300)

add_test(NAME linux_installer COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/linux_installer_test.sh ${KRL_TEST_INSTALLER}
                                     $<TARGET_FILE:krl-pkexec-standin> $<TARGET_FILE:krl>)
set_tests_properties(linux_installer PROPERTIES FIXTURES_REQUIRED linux_installer LABELS packaging TIMEOUT 300)

add_test(NAME deb_package COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/deb_package_test.sh ${PROJECT_BINARY_DIR})
set_tests_properties(deb_package PROPERTIES LABELS packaging TIMEOUT 600)

# The administrator's policy file, read by krl in private mount namespaces (as root).
add_test(NAME machine_policy COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/machine_policy_test.sh $<TARGET_FILE:krl>)
set_tests_properties(machine_policy PROPERTIES LABELS packaging TIMEOUT 120)

# Plug-ins in the account's own folder, as the account krl-test, with no administrator rights.
if(TARGET krl-devserver)
  add_test(NAME per_account_folder
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/per_account_test.sh $<TARGET_FILE:krl> $<TARGET_FILE:krl-devserver>
                   $<TARGET_FILE:krl-map-file>)
  set_tests_properties(per_account_folder PROPERTIES LABELS packaging TIMEOUT 300)
endif()

# The Ansible module in packaging/ansible, run by Debian's ansible-playbook against this computer.
if(TARGET krl-devserver)
  add_test(NAME ansible_module
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/ansible_test.sh $<TARGET_FILE:krl> $<TARGET_FILE:krl-devserver>)
  set_tests_properties(ansible_module PROPERTIES LABELS packaging TIMEOUT 300)
endif()

# The update from this version to a second build of the tree (built by the test itself with
# scripts/release.sh into this build folder, and reused by later runs).
find_program(KRL_XVFB Xvfb)
if(TARGET krl-devserver AND KRL_XVFB)
  add_test(NAME self_update_e2e
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/self_update_e2e_test.sh ${PROJECT_BINARY_DIR} ${KRL_TEST_INSTALLER}
                   $<TARGET_FILE:krl-devserver> ${CMAKE_CURRENT_SOURCE_DIR}/artifacts)
  set_tests_properties(self_update_e2e PROPERTIES FIXTURES_REQUIRED linux_installer LABELS "packaging;window"
                       TIMEOUT 2400 RUN_SERIAL TRUE)
endif()
