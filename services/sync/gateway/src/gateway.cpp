#include "gateway.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdio>

namespace quorvel::sync {
namespace {

// The action a fault rule may name: "p_action" of the functions with actions, "p_path" of
// pairing.
std::optional<std::string> action_of(const httplib::Request& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return std::nullopt;
    for (const char* name : {"p_action", "p_path"}) {
        if (auto member = body.find(name); member != body.end() && member->is_string())
            return member->get<std::string>();
    }
    return std::nullopt;
}

void write_reply(httplib::Response& response, Reply reply) {
    response.status = reply.status;
    for (auto& [name, value] : reply.headers) response.set_header(name, value);
    response.set_header("Cache-Control", "no-store");
    response.set_content(std::move(reply.body), "application/json");
}

void write_refusal(httplib::Response& response, const Refusal& refusal) {
    write_reply(response, Reply{refusal.status, refusal_body(refusal), {}});
}

Reply run_route(const Route& route, GatewayContext& context, const httplib::Request& request) {
    if (request.body.size() > route.body_cap) {
        Refusal too_large{
            413, "PAYLOAD_TOO_LARGE",
            "The body is larger than the " + std::to_string(route.body_cap) + " bytes this path reads"};
        return Reply{413, refusal_body(too_large), {}};
    }
    auto outcome = route.handler(context, request);
    if (!outcome) return Reply{outcome.error().status, refusal_body(outcome.error()), {}};
    if (outcome->body.size() > route.reply_cap) {
        // The client would refuse it; better a clear failure of the service than a reply it drops.
        std::fprintf(stderr, "gateway: a reply of %zu bytes on %s is above its cap of %zu\n",
                     outcome->body.size(), request.path.c_str(), route.reply_cap);
        return Reply{
            500,
            refusal_body(Refusal{500, "REPLY_TOO_LARGE", "The reply is larger than the client reads"}),
            {}};
    }
    return std::move(*outcome);
}

// Closes the request's connection at once: the client sees it end without (the rest of) an answer.
void drop_connection(const httplib::Request& request, httplib::Response& response) {
    if (request.ssl) ::shutdown(SSL_get_fd(request.ssl), SHUT_RDWR);
    response.set_header("Connection", "close");
}

// The effects that take the place of the request; true when it must not run.
bool fault_instead(GatewayContext& context, const FaultRule& rule, const httplib::Request& request,
                   httplib::Response& response) {
    switch (rule.effect) {
        case FaultEffect::status:
            write_reply(response, Reply{rule.status, rule.body, {}});
            return true;
        case FaultEffect::stall:
            context.faults.wait(std::chrono::milliseconds(rule.amount), rule.generation);
            drop_connection(request, response);
            return true;
        case FaultEffect::drop:
            drop_connection(request, response);
            return true;
        default:
            return false;
    }
}

void fault_after(GatewayContext& context, const FaultRule& rule, const httplib::Request& request,
                 httplib::Response& response) {
    switch (rule.effect) {
        case FaultEffect::status:
        case FaultEffect::stall:
        case FaultEffect::drop:
            if (rule.after) fault_instead(context, rule, request, response);
            break;
        case FaultEffect::truncate: {
            // The head promises the whole body; the provider sends the first bytes and gives up,
            // which closes the connection.
            std::size_t length = response.body.size();
            auto sent = std::make_shared<std::string>(faulted_body(rule, std::move(response.body)));
            response.body.clear();
            response.set_content_provider(length, "application/json",
                                          [sent](std::size_t, std::size_t, httplib::DataSink& sink) {
                                              if (!sent->empty()) sink.write(sent->data(), sent->size());
                                              return false;
                                          });
            break;
        }
        case FaultEffect::flip:
        case FaultEffect::oversize:
        case FaultEffect::tamper:
        case FaultEffect::shorten:
            response.body = faulted_body(rule, std::move(response.body));
            break;
        case FaultEffect::none:
            break;
    }
}

void handle(GatewayContext& context, const Route& route, const httplib::Request& request,
            httplib::Response& response) {
    std::optional<FaultRule> rule;
    if (route.faultable && !context.admin_token.empty()) {
        std::optional<std::string> action;
        if (context.faults.wants_action(request.path)) action = action_of(request);
        rule = context.faults.take(request.path, action);
    }
    if (rule && rule->delay_ms > 0)
        context.faults.wait(std::chrono::milliseconds(rule->delay_ms), rule->generation);
    if (rule && !rule->after && fault_instead(context, *rule, request, response)) return;
    write_reply(response, run_route(route, context, request));
    if (rule) fault_after(context, *rule, request, response);
}

const char* code_of_status(int status) {
    switch (status) {
        case 400:
            return "BAD_REQUEST";
        case 404:
            return "NOT_FOUND";
        case 405:
            return "METHOD_NOT_ALLOWED";
        case 413:
            return "PAYLOAD_TOO_LARGE";
        case 414:
            return "URI_TOO_LONG";
        default:
            return status >= 500 ? "INTERNAL" : "HTTP_ERROR";
    }
}

}  // namespace

Gateway::Gateway(GatewayContext& context) : context_(context) {}

Gateway::~Gateway() = default;

std::expected<int, std::string> Gateway::bind() {
    const auto& config = context_.config;
    server_ =
        std::make_unique<httplib::SSLServer>(config.tls_certificate.c_str(), config.tls_private_key.c_str());
    if (!server_->is_valid()) {
        return std::unexpected("cannot use the certificate " + config.tls_certificate.string() +
                               " with the key " + config.tls_private_key.string());
    }
    SSL_CTX_set_min_proto_version(server_->ssl_context(), TLS1_2_VERSION);
    int threads = config.worker_threads;
    server_->new_task_queue = [threads] {
        return new httplib::ThreadPool(static_cast<std::size_t>(threads));
    };
    server_->set_payload_max_length(request_cap);
    // Small replies go out at once instead of waiting for the peer's delayed acknowledgement.
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_max_count(10000);
    server_->set_read_timeout(30);
    server_->set_write_timeout(30);

    // Replies are never compressed: a compressed reply that holds a secret next to text the
    // request chose leaks the secret by its length. httplib builds the Request and lends it to
    // the handlers as const; the object itself is not const, so the header may go here.
    server_->set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
        const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_->set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& response) {
            if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            std::string message =
                response.status == 413
                    ? "The body is larger than the " + std::to_string(request_cap) + " bytes any path reads"
                    : "The request was not accepted";
            write_refusal(response, Refusal{response.status, code_of_status(response.status), message});
            return httplib::Server::HandlerResponse::Handled;
        }));
    server_->set_exception_handler(
        [](const httplib::Request& request, httplib::Response& response, std::exception_ptr failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "gateway: %s failed: %s\n", request.path.c_str(), e.what());
            } catch (...) {
                std::fprintf(stderr, "gateway: %s failed\n", request.path.c_str());
            }
            write_refusal(response, internal_failure().error());
        });

    std::vector<Route> routes = auth_routes();
    for (auto& route : rpc_routes()) routes.push_back(std::move(route));
    if (!context_.admin_token.empty()) {
        for (auto& route : hook_routes()) routes.push_back(std::move(route));
    }
    for (auto& route : routes) {
        auto shared = std::make_shared<Route>(std::move(route));
        auto handler = [this, shared](const httplib::Request& request, httplib::Response& response) {
            handle(context_, *shared, request, response);
        };
        if (shared->method == "GET") {
            server_->Get(shared->pattern, handler);
        } else {
            server_->Post(shared->pattern, handler);
        }
    }

    if (config.listen_port == 0) {
        int port = server_->bind_to_any_port(config.listen_host);
        if (port < 0) return std::unexpected("cannot listen on " + config.listen_host);
        return port;
    }
    if (!server_->bind_to_port(config.listen_host, config.listen_port)) {
        return std::unexpected("cannot listen on " + config.listen_host + ":" +
                               std::to_string(config.listen_port));
    }
    return config.listen_port;
}

bool Gateway::serve() {
    return server_ && server_->listen_after_bind();
}

void Gateway::stop() {
    context_.faults.stop();
    if (server_) server_->stop();
}

}  // namespace quorvel::sync
