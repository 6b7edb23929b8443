/*
 * Binds the port-forwarding commands to the registry's operations. Each handler fetches the shared
 * state "forwards", reads its arguments and passes on the registry handle. Start, stop and answer
 * reply null without waiting for the connection; what comes of them shows in events and in the
 * list.
 */
#include "src/forward/commands.hpp"

#include "src/forward/registry.hpp"
#include "src/forward/task.hpp"
#include "src/hoststore/args.hpp"

namespace forward {

void register_commands(lib::CommandTable& table) {
  table.set("forward_start", [](lib::Call& call) -> lib::Reply {
    auto forwards = call.state<Forwards>("forwards");
    auto connection = lib::connection_arg(call);
    auto rule_id = call.arg<std::string>("ruleId");
    // An id without a rule gives no error reply: start_rule records and emits a failed state.
    start_rule(forwards->handle(), connection, rule_id);
    return lib::ok_null();
  });
  table.set("forward_stop", [](lib::Call& call) -> lib::Reply {
    auto forwards = call.state<Forwards>("forwards");
    stop_rule(forwards->handle(), call.arg<std::string>("ruleId"));
    return lib::ok_null();
  });
  table.set("forward_list", [](lib::Call& call) -> lib::Reply {
    auto forwards = call.state<Forwards>("forwards");
    return lib::ok(list_rules(forwards->handle()));
  });
  table.set("forward_answer", [](lib::Call& call) -> lib::Reply {
    auto forwards = call.state<Forwards>("forwards");
    auto prompt_id = call.arg<std::string>("promptId");
    auto answers = call.arg<std::optional<std::vector<std::string>>>("answers");
    answer_prompt(forwards->handle(), prompt_id, std::move(answers));
    return lib::ok_null();
  });
}

}  // namespace forward
