/*
 * Matches requests to routes, runs their handlers and applies fault rules around them. bind()
 * builds the route table and the server, and must come before serve(), which returns false without
 * a server. For a request, enter() looks at the head and either answers at once or sets the body
 * cap and lane; prepare() then takes a fault rule and packs the rest into plan.work. That work
 * runs the handler through answer(), which turns exceptions into a refusal. The context, with its
 * fault rules, is shared by these steps.
 */
#include "gateway.hpp"

#include <cstdio>

#include "server.hpp"

namespace quorvel::sync {
namespace {

// The action a fault rule may name: "p_action" of the functions with actions, "p_path" of
// pairing.
std::optional<std::string> action_of(const Request& request) {
    // Parsing without exceptions gives a discarded value for malformed text, which is no object.
    // Such a body has no action and can match only rules that name none.
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return std::nullopt;
    for (const char* name : {"p_action", "p_path"}) {
        if (auto member = body.find(name); member != body.end() && member->is_string())
            return member->get<std::string>();
    }
    return std::nullopt;
}

Reply refusal_reply(const Refusal& refusal) {
    return Reply{refusal.status, refusal_body(refusal), {}};
}

Reply run_route(const Route& route, GatewayContext& context, const Request& request) {
    auto outcome = route.handler(context, request);
    if (!outcome) return refusal_reply(outcome.error());
    // A body exactly as long as the cap still passes. The handler has run by now, so just its
    // reply is replaced.
    if (outcome->body.size() > route.reply_cap) {
        // The client would refuse it; better a clear failure of the service than a reply it drops.
        std::fprintf(stderr, "gateway: a reply of %zu bytes on %s is above its cap of %zu\n",
                     outcome->body.size(), request.path.c_str(), route.reply_cap);
        return refusal_reply(Refusal{500, "REPLY_TOO_LARGE", "The reply is larger than the client reads"});
    }
    return std::move(*outcome);
}

// The effects that take the place of the request.
std::optional<Answer> fault_instead(const FaultRule& rule) {
    switch (rule.effect) {
        case FaultEffect::status:
            return Answer(Reply{rule.status, rule.body, {}});
        case FaultEffect::stall:
            return Answer::dropped(std::chrono::milliseconds(rule.amount));
        case FaultEffect::drop:
            return Answer::dropped();
        default:
            return std::nullopt;
    }
}

void fault_after(const FaultRule& rule, Answer& answer) {
    switch (rule.effect) {
        case FaultEffect::status:
        case FaultEffect::stall:
        case FaultEffect::drop:
            // The result is never empty here: these three effects are the ones fault_instead()
            // answers.
            if (rule.after) answer = *fault_instead(rule);
            break;
        case FaultEffect::truncate:
            // Only the count is kept and the body stays whole. For a body of 100 bytes, an amount
            // of 7 gives 7 and an amount of 200 gives 100.
            answer.cut = faulted_body(rule, answer.reply.body).size();
            break;
        case FaultEffect::flip:
        case FaultEffect::oversize:
        case FaultEffect::tamper:
        case FaultEffect::shorten:
            answer.reply.body = faulted_body(rule, std::move(answer.reply.body));
            break;
        case FaultEffect::none:
            break;
    }
}

// On a worker thread.
Answer answer(GatewayContext& context, const Route& route, const Request& request,
              const std::optional<FaultRule>& rule) {
    try {
        // A fault that comes before the request returns here, so the handler never runs. With
        // after set the handler runs first and its answer is then thrown away.
        if (rule && !rule->after) {
            if (auto instead = fault_instead(*rule)) return *instead;
        }
        Answer answer(run_route(route, context, request));
        if (rule) fault_after(*rule, answer);
        return answer;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gateway: %s failed: %s\n", request.path.c_str(), e.what());
    }
    return Answer(refusal_reply(internal_failure().error()));
}

bool matches(std::string_view pattern, std::string_view path) {
    if (!pattern.ends_with('*')) return pattern == path;
    pattern.remove_suffix(1);
    return path.starts_with(pattern) && path.find('/', pattern.size()) == std::string_view::npos;
}

}  // namespace

class Gateway::Routes final : public RequestHandler {
  public:
    Routes(GatewayContext& context, std::vector<Route> routes)
        : context_(context), routes_(std::move(routes)) {}

    Entry enter(const Request& head) override {
        Entry entry;
        if (head.method == "HEAD") {
            // No path answers HEAD; the answer has no body, so a client reads the next one right.
            std::string allow;
            for (const auto& route : routes_) {
                if (!matches(route.pattern, head.path) || allow.find(route.method) != std::string::npos)
                    continue;
                allow += (allow.empty() ? "" : ", ") + route.method;
            }
            // A path that no route matches gets the general list, so HEAD is answered with 405
            // there too, not 404.
            entry.answer = Reply{405, {}, {{"Allow", allow.empty() ? "GET, POST" : allow}}};
            return entry;
        }
        const Route* route = find(head);
        if (!route) {
            entry.answer = refusal_reply(Refusal{404, "NOT_FOUND", "This service has nothing at this path"});
            return entry;
        }
        entry.body_cap = route->body_cap;
        entry.lane = route->sends_mail ? Lane::mail : Lane::general;
        return entry;
    }

    Plan prepare(Request request) override {
        Plan plan;
        // Looked up again because the entry carried just the cap and the lane, not the route.
        const Route* route = find(request);
        if (!route) {
            // enter() answered it already.
            plan.work = [] { return Answer(refusal_reply(internal_failure().error())); };
            return plan;
        }
        std::optional<FaultRule> rule;
        // Without an admin token the rules are never consulted, in line with bind(), which then
        // leaves out the routes of the hooks.
        if (route->faultable && !context_.admin_token.empty()) {
            std::optional<std::string> action;
            // The body is parsed for its action just when a rule of this path names one; other
            // requests are spared the cost.
            if (context_.faults.wants_action(request.path)) action = action_of(request);
            // The rule is counted here, before its delay begins, so taken() already shows a
            // request that is still waiting.
            rule = context_.faults.take(request.path, action);
        }
        if (rule) {
            plan.delay = std::chrono::milliseconds(rule->delay_ms);
            // The generation is copied because the rule itself moves into the work below. New
            // rules or a stop make this false.
            plan.waiting = [this, generation = rule->generation] {
                return context_.faults.current(generation);
            };
        }
        // The work owns the request and the rule but borrows the route and this object, so both
        // must live until it has run.
        plan.work = [this, route, rule = std::move(rule), request = std::move(request)] {
            return answer(context_, *route, request, rule);
        };
        return plan;
    }

  private:
    // The first route of the method whose pattern matches.
    const Route* find(const Request& request) const {
        // Order matters when patterns overlap: bind() puts the auth routes first, then the rpc
        // routes, then the hooks.
        for (const auto& route : routes_) {
            if (route.method == request.method && matches(route.pattern, request.path)) return &route;
        }
        return nullptr;
    }

    GatewayContext& context_;
    // Not changed after construction, because find() hands out pointers into it that prepared work
    // keeps.
    std::vector<Route> routes_;
};

Gateway::Gateway(GatewayContext& context) : context_(context) {}

Gateway::~Gateway() = default;

std::expected<int, std::string> Gateway::bind() {
    std::vector<Route> routes = auth_routes();
    for (auto& route : rpc_routes()) routes.push_back(std::move(route));
    if (!context_.admin_token.empty()) {
        for (auto& route : hook_routes()) routes.push_back(std::move(route));
    }
    routes_ = std::make_unique<Routes>(context_, std::move(routes));
    // The server is given a reference to the routes, so they are made first and have to outlive
    // it.
    server_ = std::make_unique<Server>(*routes_);
    return server_->bind(context_.config);
}

bool Gateway::serve() {
    return server_ && server_->serve();
}

void Gateway::stop() {
    // Comes first so that delays and stalls are no longer current by the time the server is told
    // to stop. Before bind() there is no server, and this is all that happens.
    context_.faults.stop();
    if (server_) server_->stop();
}

}  // namespace quorvel::sync
