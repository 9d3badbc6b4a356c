// BareServer.cpp - bare_server: the ceiling of the HTTP layer on this machine, the peer of
// the end-to-end figures. The same HTTP library as the development core's local API, with
// the same thread pool and socket options, answering every GET with "true" from a bare
// handler: no authentication, no plug-in, no routing.
//
//   bare_server --port-file FILE
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--port-file") != 0) {
    std::fprintf(stderr, "usage: bare_server --port-file FILE\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);  // a client that gave up must not end the server
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(128); };  // as the local API
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100);  // as the local API
  server.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("true", "application/json"); });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  // Written aside and renamed, so that a reader never sees half a number.
  std::string aside = std::string(argv[2]) + ".tmp";
  FILE* file = std::fopen(aside.c_str(), "w");
  if (!file || std::fprintf(file, "%d\n", port) < 0 || std::fclose(file) != 0) return 1;
  if (std::rename(aside.c_str(), argv[2]) != 0) return 1;
  server.listen_after_bind();
  return 0;
}
