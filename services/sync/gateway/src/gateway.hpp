#pragma once
// The HTTPS front of the service: the routes of auth_routes(), rpc_routes() and, with the test
// hooks on, hook_routes(), each with its request and reply caps, every answer JSON, and the fault
// rules of the hooks applied around them, on the event-driven server of server.hpp. It keeps no
// state between requests beyond those rules, so several gateways can serve one database behind a
// load balancer.
#include <expected>
#include <memory>
#include <string>

#include "http.hpp"

namespace quorvel::sync {

class Server;

class Gateway {
  public:
    explicit Gateway(GatewayContext& context);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Binds the listening socket; the port (the chosen one when listen_port is 0).
    std::expected<int, std::string> bind();
    // Serves until stop(); false when the server could not run.
    bool serve();
    void stop();

  private:
    class Routes;
    GatewayContext& context_;
    std::unique_ptr<Routes> routes_;
    std::unique_ptr<Server> server_;
};

}  // namespace quorvel::sync
