// Serves a fixed landing page on every path until killed; prints the bound
// port on its first line so the driver can find it.
#include <cstdio>
#include <string>

#include "http/server.hpp"

int main(int argc, char** argv) {
  const std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  const std::string page =
      "<html><head><title>quarvel_exporter 1.0.0.dev</title></head><body><h1>quarvel_exporter "
      "1.0.0.dev</h1><p><a href='/metrics'>Metrics</a></p></body></html>";
  http::ServeMux mux;
  mux.Handle("/", [&page](const http::Request&) { return http::Response{200, {}, page}; });
  http::Server server(std::move(mux));
  server.onNote = [](std::string_view note) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(note.size()), note.data());
  };
  if (auto error = server.Listen(address)) {
    std::fprintf(stderr, "%s\n", error->text.c_str());
    return 1;
  }
  std::printf("%u\n", server.LocalPort());
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", server.Run().c_str());
  return 1;
}
