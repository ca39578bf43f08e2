// Holds a file the way a plug-in host holds a plug-in: `krl-map-file map FILE` maps it into
// memory and closes the descriptor (as the loader does with a library), `krl-map-file open
// FILE` keeps it open. Writes "ready" once it holds the file and ends when its standard input
// closes, so a test decides how long it lasts.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 3;
    if (std::strcmp(argv[1], "map") == 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_size == 0) return 4;
        void* mapped = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) return 5;
        ::close(fd);
    }
    std::puts("ready");
    std::fflush(stdout);
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
