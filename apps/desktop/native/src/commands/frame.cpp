/*
 * Carries one command from its raw argument text to its single answer. start_command_task spawns
 * command_task, which parses the arguments, awaits the command's body and hands the result, or the
 * lost-job text after an exception, to deliver. A parse failure is kept inside Arguments and comes
 * out only when a required member is read.
 */
#include "commands/frame.hpp"

namespace quorvel::desktop::commands {

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

Arguments::Arguments(std::string_view command, std::string_view json_text) : command_(command) {
    auto parsed = json::parse(json_text);
    if (!parsed) {
        unreadable_ = parsed.error().message;
    } else if (!parsed->object()) {
        unreadable_ = "the arguments are not a JSON object";
    } else {
        value_ = std::move(*parsed);
    }
}

const json::Value* Arguments::find(std::string_view key) const {
    // Unreadable arguments look like absent members: a required read then reports the parse reason
    // through missing(), while an optional read gives nothing. A pointer that is returned refers
    // into value_ and must not outlive this object.
    if (!value_) return nullptr;
    // A repeated key reads as its last occurrence, as a JSON object map would keep it.
    const json::Value* found = nullptr;
    for (const json::Member& member : *value_->object()) {
        if (member.key == key) found = &member.value;
    }
    return found;
}

std::string Arguments::missing(std::string_view key) const {
    if (!unreadable_.empty()) return argument_error(command_, key, unreadable_);
    return argument_error(command_, key, "command " + command_ + " missing required key " + std::string(key));
}

std::string missing_state_error(std::string_view command) {
    return "application state is not available to command `" + std::string(command) + "`";
}

std::expected<AppState, std::string> require_state(App& app, std::string_view command) {
    auto state = app.state();
    if (!state) return std::unexpected(missing_state_error(command));
    return std::move(*state);
}

void deliver(platform::CommandReply& reply, CommandAnswer answer) {
    switch (answer.kind) {
        case CommandAnswer::Kind::json:
            reply.resolve_json(std::move(answer.text));
            break;
        case CommandAnswer::Kind::bytes:
            reply.resolve_bytes(std::move(answer.bytes));
            break;
        case CommandAnswer::Kind::error:
            reply.reject(std::move(answer.text));
            break;
    }
}

namespace {

// The parameters are taken by value, lost_text as a string rather than a view, because the caller
// has returned while the task still runs. The App is only referenced and must outlive the task.
asio::awaitable<void> command_task(App& app, platform::Invocation invocation, CommandBody body,
                                   std::string lost_text) {
    std::optional<CommandAnswer> answer;
    try {
        Arguments args(invocation.command, invocation.arguments);
        auto running = body(app, std::move(args));
        answer = co_await std::move(running);
    } catch (...) {
        // The exception itself is dropped; without this branch the page would get no answer.
        answer = CommandAnswer::error(std::move(lost_text));
    }
    // Delivery stands outside the try block, so an exception thrown by it cannot lead to a second
    // answer.
    deliver(*invocation.reply, std::move(*answer));
}

}  // namespace

void start_command_task(App& app, platform::Invocation invocation, CommandBody body,
                        std::string_view lost_text) {
    app.runtime().spawn(command_task(app, std::move(invocation), std::move(body), std::string(lost_text)));
}

}  // namespace quorvel::desktop::commands
