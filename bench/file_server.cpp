// A loopback HTTP server for the benchmarks: serves the files of one folder with their
// Content-Length, read from disk in 64 KiB pieces. Prints its port, then serves until
// standard input closes.
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <iostream>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: krl-bench-file-server FOLDER\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    httplib::Server server;
    // The pattern admits one path segment of letters, digits, dots, underscores and hyphens, so a
    // file in a subfolder matches no route.
    server.Get(R"(/([A-Za-z0-9._-]+))", [&folder](const httplib::Request& req, httplib::Response& res) {
        const auto file = folder / req.matches[1].str();
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        if (ec) {
            res.status = 404;
            return;
        }
        // The provider runs after this handler has returned, so the stream is held by a shared
        // pointer copied into the lambda.
        auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
        res.set_content_provider(size, "application/octet-stream",
                                 [in](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // One buffer per worker thread serves piece after piece, so
                                     // memory does not grow with the file's size.
                                     static thread_local std::vector<char> buffer(1 << 16);
                                     in->seekg(static_cast<std::streamoff>(offset));
                                     const auto n = std::min(length, buffer.size());
                                     in->read(buffer.data(), static_cast<std::streamsize>(n));
                                     sink.write(buffer.data(), static_cast<size_t>(in->gcount()));
                                     // Returning false ends the transfer when nothing could be
                                     // read, for example because the file shrank after its size
                                     // was taken.
                                     return in->gcount() > 0;
                                 });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    // The flush matters: main blocks below, and a caller reading a pipe would otherwise wait for
    // the port.
    std::cout << port << std::endl;
    std::thread stopper([&server] {
        std::string ignored;
        while (std::getline(std::cin, ignored)) {}
        server.stop();
    });
    server.listen_after_bind();
    stopper.join();
    return 0;
}
