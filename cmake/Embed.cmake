# krl_embed(TARGET <name> NAMESPACE <ns> BASE <dir> FILES <files...>)
# Generates a C++ source that holds each file as a byte array, looked up by its path
# relative to BASE, and adds it to TARGET. Works the same for every target system,
# because the generator is a host program of the build.
function(krl_embed)
  cmake_parse_arguments(E "" "TARGET;NAMESPACE;BASE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_NAMESPACE}_embedded.cpp)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${E_NAMESPACE}_embedded.list)
  set(lines "")
  foreach(f IN LISTS E_FILES)
    file(RELATIVE_PATH rel ${E_BASE} ${f})
    string(APPEND lines "${rel}\t${f}\n")
  endforeach()
  file(WRITE ${list_file}.in "${lines}")
  configure_file(${list_file}.in ${list_file} COPYONLY)
  add_custom_command(
    OUTPUT ${out}
    COMMAND krl-embed ${E_NAMESPACE} ${list_file} ${out}
    DEPENDS krl-embed ${E_FILES} ${list_file}
    COMMENT "Embedding ${E_NAMESPACE}")
  target_sources(${E_TARGET} PRIVATE ${out})
  target_include_directories(${E_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
