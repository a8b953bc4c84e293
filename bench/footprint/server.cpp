// A local HTTPS platform for the footprint run: registers, answers tasks with no monitors,
// accepts heartbeats and evidence, keeps connections alive, and counts requests and the
// connections (TLS handshakes) they came on. Usage: footprint_server CERT KEY STATS_FILE.
// Prints the port; writes the counts to STATS_FILE after every request.
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CERT KEY STATS_FILE\n", argv[0]);
    return 2;
  }
  httplib::SSLServer server(argv[1], argv[2]);
  if (!server.is_valid()) {
    std::fprintf(stderr, "footprint_server: cannot load %s / %s\n", argv[1], argv[2]);
    return 1;
  }
  server.set_keep_alive_max_count(1000000);
  server.set_keep_alive_timeout(120);
  const std::string stats_path = argv[3];
  std::mutex mu;
  std::map<std::string, long> requests;
  std::set<std::string> connections;
  auto count = [&](const httplib::Request& req) {
    std::lock_guard lock(mu);
    ++requests[req.path];
    connections.insert(req.get_header_value("REMOTE_PORT"));
    std::ofstream out(stats_path, std::ios::trunc);
    for (const auto& [path, n] : requests) out << path << " " << n << "\n";
    out << "connections " << connections.size() << "\n";
  };
  server.Post("/daemon/v1/register", [&](const httplib::Request& req, httplib::Response& res) {
    count(req);
    res.status = 201;
    res.set_content(R"({"server_id":"bench","session_token":"bench-token","config":{}})",
                    "application/json");
  });
  server.Get("/daemon/v1/tasks", [&](const httplib::Request& req, httplib::Response& res) {
    count(req);
    res.set_content(R"({"role":"bench","monitors":{},"maintenance_active":false})",
                    "application/json");
  });
  auto accept = [&](const httplib::Request& req, httplib::Response& res) {
    count(req);
    res.set_content("{}", "application/json");
  };
  server.Post("/daemon/v1/heartbeat", accept);
  server.Post("/daemon/v1/evidence", accept);
  int port = server.bind_to_any_port("127.0.0.1");
  std::printf("%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
