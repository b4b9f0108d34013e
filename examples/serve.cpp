// quorvelle-serve: a tiny read-only static file server for the demo's release folder, so that the
// demo needs no web server of its own. Listens on 127.0.0.1 only.
//
//   quorvelle-serve FOLDER [PORT]
//   quorvelle-serve --help
//
// PORT 0 (the default) takes a free ephemeral port. The first line on standard output is the port
// actually bound; one line per request goes to standard error. Only regular files below FOLDER
// are served (GET and HEAD); folders, hidden names, ".." and links that lead outside are 404.
// Runs until killed (SIGINT or SIGTERM end it; it holds nothing that needs cleaning up).
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// The file that URL path `path` names below `root`, or nothing. Every component must be a plain
// name: no empty, ".", ".." or hidden components, and the resolved file must still lie below root.
std::optional<fs::path> resolve(const fs::path& root, const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  fs::path file = root;
  size_t at = 1;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part.empty() || part[0] == '.' || part.find('\\') != std::string::npos) return std::nullopt;
    file /= part;
    at = end + 1;
  }
  std::error_code error;
  fs::path real = fs::canonical(file, error);
  if (error) return std::nullopt;
  auto [rootEnd, realAt] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (rootEnd != root.end()) return std::nullopt;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return real;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage = "usage: quorvelle-serve FOLDER [PORT]\n";
  if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << usage
              << "Serves the regular files below FOLDER on 127.0.0.1:PORT (0, the default: a free port), GET and HEAD only.\n"
                 "Prints the port it bound as the first line on standard output and one line per request on standard\n"
                 "error; runs until SIGINT or SIGTERM. For trying a release folder out, never for publishing one.\n";
    return 0;
  }
  if (argc < 2 || argc > 3) {
    std::cerr << usage;
    return 2;
  }
  std::error_code error;
  fs::path root = fs::canonical(argv[1], error);
  if (error || !fs::is_directory(root)) {
    std::cerr << "quorvelle-serve: not a folder: " << argv[1] << "\n";
    return 1;
  }
  int port = argc == 3 ? std::atoi(argv[2]) : 0;
  if (port < 0 || port > 65535) {
    std::cerr << "quorvelle-serve: bad port: " << argv[2] << "\n";
    return 2;
  }

  httplib::Server server;
  server.Get(".*", [&root](const httplib::Request& request, httplib::Response& response) {
    std::optional<fs::path> file = resolve(root, request.path);
    if (!file) {
      response.status = 404;
      response.set_content("not found\n", "text/plain");
      return;
    }
    auto size = static_cast<size_t>(fs::file_size(*file));
    auto in = std::make_shared<std::ifstream>(*file, std::ios::binary);
    // Streamed in 64 KiB pieces, never read whole into memory.
    response.set_content_provider(size, "application/octet-stream",
                                  [in](size_t offset, size_t length, httplib::DataSink& sink) {
                                    char buffer[65536];
                                    in->seekg(static_cast<std::streamoff>(offset));
                                    in->read(buffer, static_cast<std::streamsize>(std::min(length, sizeof buffer)));
                                    std::streamsize got = in->gcount();
                                    if (got <= 0) return false;
                                    return sink.write(buffer, static_cast<size_t>(got));
                                  });
  });
  server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
    std::cerr << "quorvelle-serve: " << request.method << " " << request.path << " " << response.status << "\n"
              << std::flush;
  });

  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "quorvelle-serve: cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::cout << port << "\n" << std::flush;
  return server.listen_after_bind() ? 0 : 1;
}
