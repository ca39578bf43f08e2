# The tests on Linux: every tests/*_test.cpp runs here.

# A stand-in host that maps or opens a file of a bundle, for the naming of programs in use.
add_executable(krl-map-file tools/map_file.cpp)

# The stand-in for pkexec that the tests of unwritable folders put first on PATH.
add_executable(krl-pkexec-standin tools/pkexec_standin.cpp)
target_link_libraries(krl-pkexec-standin PRIVATE nlohmann_json::nlohmann_json)
