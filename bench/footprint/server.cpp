// A local platform for the footprint runs: registers, answers tasks with the task set in
// TASKS_FILE (read at each request), accepts heartbeats and evidence, keeps connections alive,
// and counts requests and the connections (for HTTPS, TLS handshakes) they came on. Accepts
// any POST under /peer/ too, for the peer agents' reports.
// Usage: footprint_server STATS_FILE TASKS_FILE [CERT KEY]; with CERT and KEY it speaks HTTPS.
// Prints the port; writes the counts to STATS_FILE after every request.
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s STATS_FILE TASKS_FILE [CERT KEY]\n", argv[0]);
    return 2;
  }
  std::unique_ptr<httplib::Server> owned;
  if (argc == 5) {
    owned = std::make_unique<httplib::SSLServer>(argv[3], argv[4]);
  } else {
    owned = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *owned;
  if (!server.is_valid()) {
    std::fprintf(stderr, "footprint_server: cannot load %s / %s\n", argv[3], argv[4]);
    return 1;
  }
  server.set_keep_alive_max_count(1000000);
  server.set_keep_alive_timeout(120);
  const std::string stats_path = argv[1];
  const std::string tasks_path = argv[2];
  std::mutex mu;
  std::map<std::string, long> requests;
  std::set<std::string> connections;
  auto count = [&](const httplib::Request& req) {
    std::lock_guard lock(mu);
    ++requests[req.path];
    connections.insert(req.get_header_value("REMOTE_PORT"));
    // Replaced whole, so a script reading it at any moment sees a complete count.
    {
      std::ofstream out(stats_path + ".new", std::ios::trunc);
      for (const auto& [path, n] : requests) out << path << " " << n << "\n";
      out << "connections " << connections.size() << "\n";
    }
    std::rename((stats_path + ".new").c_str(), stats_path.c_str());
  };
  server.Post("/daemon/v1/register", [&](const httplib::Request& req, httplib::Response& res) {
    count(req);
    res.status = 201;
    res.set_content(R"({"server_id":"bench","session_token":"bench-token","config":{}})",
                    "application/json");
  });
  server.Get("/daemon/v1/tasks", [&](const httplib::Request& req, httplib::Response& res) {
    count(req);
    std::ifstream in(tasks_path);
    std::stringstream tasks;
    tasks << in.rdbuf();
    res.set_content(tasks.str(), "application/json");
  });
  auto accept = [&](const httplib::Request& req, httplib::Response& res) {
    count(req);
    res.set_content("{}", "application/json");
  };
  server.Post("/daemon/v1/heartbeat", accept);
  server.Post("/daemon/v1/evidence", accept);
  // Where the peer agents of bench/peers send their reports.
  server.Post(R"(/peer/.*)", accept);
  int port = server.bind_to_any_port("127.0.0.1");
  std::printf("%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
