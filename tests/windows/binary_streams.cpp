// Linked into every test program on Windows: standard output and error carry plain line
// feeds, as CTest reads a program's list of tests line by line (text mode would add "\r").
#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace {

struct BinaryStreams {
    BinaryStreams() {
        _setmode(_fileno(stdout), _O_BINARY);
        _setmode(_fileno(stderr), _O_BINARY);
    }
} binary_streams;

}  // namespace
