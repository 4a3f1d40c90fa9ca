/*
 * Reads and changes groups and an item's memberships, with one coroutine per command. They share
 * one path: state, arguments in order, a store job under the runtime lock, then the answer, and
 * the first step that fails decides the error text. Commands that change something finish in
 * after_change, which emits the event once the job has released the lock; the reading commands
 * emit nothing.
 */
#include "commands/group_commands.hpp"

#include "app/events.hpp"
#include "commands/answer_try.hpp"
#include "commands/frame.hpp"
#include "quorvel/json/text.hpp"
#include "quorvel/store/groups.hpp"

namespace quorvel::desktop::commands {

namespace {

using Ids = std::vector<std::string>;

// The job of one group change: the store's own message answers a failure.
template <class Op>
auto group_job(const AppState& state, Op op) {
    // The job keeps its own runtime handle and owns op, so it does not depend on the AppState or
    // the locals it was made from. The closure is not mutable, so op is called as const and a
    // mutable lambda would not compile here.
    return [runtime = state.runtime, op = std::move(op)] {
        return with_store(*runtime, op, StoreFailureRule::pass_message());
    };
}

// After a stored change: the page is told, and a failed emit changes nothing of the answer.
CommandAnswer after_change(App& app, CommandAnswer answer) {
    (void)app.emit(event::groups_changed);
    return answer;
}

// serialize_group appends to its output, which also lets list_groups build its whole array in one
// string.
std::string group_json(const Group& group) {
    std::string out;
    serialize_group(group, out);
    return out;
}

asio::awaitable<CommandAnswer> list_groups(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);

    // This job does not use group_job because a failed store call must answer the fixed list text
    // instead of the store's message. An unusable lock still answers with_store's own text, since
    // the rule is not applied to it.
    auto job = [runtime = state->runtime] {
        return with_store(
            *runtime, [](HistoryStore& store) { return load_groups(store); },
            StoreFailureRule::fixed_text(groups_failed_text));
    };
    auto running = run_job<std::vector<Group>>(app, std::move(job));
    auto groups = co_await std::move(running);
    QUORVEL_CO_TRY(groups);
    std::string out = "[";
    for (const Group& group : *groups) {
        // Before the first group the string holds only the bracket, size 1, so no comma is
        // written. No groups give "[]", two give "[a,b]".
        if (out.size() > 1) out += ',';
        serialize_group(group, out);
    }
    co_return CommandAnswer::json(out + "]");
}

asio::awaitable<CommandAnswer> create_group(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);
    // The name is read before itemIds, so when both are bad the answer is about the name. The
    // tests pin this order.
    auto name = args.required<std::string>("name");
    QUORVEL_CO_TRY(name);
    auto item_ids = args.required<Ids>("itemIds");
    QUORVEL_CO_TRY(item_ids);

    auto op = [name = std::move(*name), item_ids = std::move(*item_ids)](HistoryStore& store) {
        return insert_group(store, name, item_ids);
    };
    auto running = run_job<Group>(app, group_job(*state, std::move(op)));
    auto group = co_await std::move(running);
    QUORVEL_CO_TRY(group);
    // The answer is built from the group the store returned, not from the arguments, because the
    // store may change the name: "  Work\n" comes back as "Work".
    co_return after_change(app, CommandAnswer::json(group_json(*group)));
}

asio::awaitable<CommandAnswer> rename_group(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);
    auto id = args.required<std::string>("id");
    QUORVEL_CO_TRY(id);
    auto name = args.required<std::string>("name");
    QUORVEL_CO_TRY(name);

    auto op = [id = std::move(*id), name = std::move(*name)](HistoryStore& store) {
        return update_group_name(store, id, name);
    };
    // A void job carries only success or an error text, so a rename answers null and the page
    // reads the new name from the list.
    auto running = run_job<void>(app, group_job(*state, std::move(op)));
    auto renamed = co_await std::move(running);
    QUORVEL_CO_TRY(renamed);
    co_return after_change(app, CommandAnswer::null());
}

asio::awaitable<CommandAnswer> delete_group(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);
    auto id = args.required<std::string>("id");
    QUORVEL_CO_TRY(id);

    auto op = [id = std::move(*id)](HistoryStore& store) { return remove_group(store, id); };
    auto running = run_job<void>(app, group_job(*state, std::move(op)));
    auto removed = co_await std::move(running);
    // An unknown group id leaves here with the store's text, so no event is sent for a delete that
    // changed nothing.
    QUORVEL_CO_TRY(removed);
    co_return after_change(app, CommandAnswer::null());
}

asio::awaitable<CommandAnswer> get_item_groups(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);
    auto id = args.required<std::string>("id");
    QUORVEL_CO_TRY(id);

    auto op = [id = std::move(*id)](HistoryStore& store) { return load_item_group_ids(store, id); };
    // Unlike the list of all groups, this read passes the store's message on, so the page can tell
    // that the item no longer exists.
    auto running = run_job<Ids>(app, group_job(*state, std::move(op)));
    auto ids = co_await std::move(running);
    QUORVEL_CO_TRY(ids);
    std::string out = "[";
    for (const std::string& group_id : *ids) {
        if (out.size() > 1) out += ',';
        // Ids are quoted as JSON strings here because they are written without a serializer; an
        // item in no group gives "[]".
        out += json::quote(group_id);
    }
    co_return CommandAnswer::json(out + "]");
}

asio::awaitable<CommandAnswer> set_item_groups(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);
    auto id = args.required<std::string>("id");
    QUORVEL_CO_TRY(id);
    auto group_ids = args.required<Ids>("groupIds");
    QUORVEL_CO_TRY(group_ids);

    // The given ids replace the whole set: a group left out loses the item, and an empty array
    // removes the item from all its groups.
    auto op = [id = std::move(*id), group_ids = std::move(*group_ids)](HistoryStore& store) {
        return replace_item_groups(store, id, group_ids);
    };
    auto running = run_job<void>(app, group_job(*state, std::move(op)));
    auto replaced = co_await std::move(running);
    QUORVEL_CO_TRY(replaced);
    // The event is sent even when the new set equals the old one, as nothing here compares them.
    co_return after_change(app, CommandAnswer::null());
}

}  // namespace

// The coroutine is passed as a function and called only inside the frame's task, so an exception
// thrown by it ends as the lost-job answer instead of reaching the caller of the starter.
void start_list_groups(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), list_groups);
}

void start_create_group(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), create_group);
}

void start_rename_group(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), rename_group);
}

void start_delete_group(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), delete_group);
}

void start_get_item_groups(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), get_item_groups);
}

void start_set_item_groups(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), set_item_groups);
}

}  // namespace quorvel::desktop::commands
