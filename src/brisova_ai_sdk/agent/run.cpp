// run.cpp - run_agent: one question through an executor, with the usage totals reported.
#include "functions.h"
#include "names.h"

namespace agent {
namespace {

// Stands in for the answer when the run raises; the details are only printed.
const char* const kFailed = "An error occurred";

py::object run_agent_body(frame::Call& call) {
  py::handle agent = call[0], brisova_api_key = call[1], query = call[2];
  // New for each call, so the agent starts with an empty history and no earlier question carries
  // over.
  py::list chat_history;
  py::handle input1 = query;
  py::object tokens = py::none(), total_cost = py::none(), result1 = py::none();

  if (!agent.is_none()) {
    // The invoke has to happen inside this context, because the totals read below come from its
    // callback object.
    frame::with(call.global(names::get_openai_callback)(), [&](py::handle cb) {
      frame::try_except(
          frame::Exception(),
          [&] {
            py::dict inputs;
            inputs["input"] = query;
            inputs["chat_history"] = chat_history;
            result1 = agent.attr("invoke")(inputs);
            py::object human = call.global(names::HumanMessage)(py::arg("content") = input1);
            // A result without "output" raises here, inside the try, and so ends as a failed run.
            py::object ai = call.global(names::AIMessage)(py::arg("content") = result1[py::str("output")]);
            chat_history.append(human);
            chat_history.append(ai);
            // Read last, so after any failure above both totals are still None and the usage
            // report below is skipped.
            tokens = cb.attr("total_tokens");
            total_cost = cb.attr("total_cost");
          },
          [&](py::handle e) {
            frame::print(call, {frame::concat({py::str("An error occurred when running the agent: "), frame::text(e)})});
            py::dict failure;
            failure["output"] = kFailed;
            result1 = failure;
          });
    });
  }

  // A failing usage report must not cost the caller the answer.
  if (!tokens.is_none() && !total_cost.is_none()) {
    frame::try_except(
        frame::Exception(),
        [&] { call.global(names::send_user_question)(brisova_api_key, query, tokens, total_cost); },
        [&](py::handle e) {
          frame::print(call, {frame::concat({py::str("An error occurred while reporting usage: "), frame::text(e)})});
        });
  }

  // Truth is tested first because None, left when there was no agent, does not support the
  // membership test and would raise. A failed run passes both tests and returns its kFailed text.
  if (frame::check(PyObject_IsTrue(result1.ptr())) == 1 &&
      frame::check(PySequence_Contains(result1.ptr(), py::str("output").ptr())) == 1)
    return result1[py::str("output")];
  return py::str("Error: No output generated from the agent.");
}

}  // namespace

const frame::FunctionDef run_agent{"run_agent", nullptr, nullptr, {"agent", "brisova_api_key", "query"}, 3, nullptr,
                                   run_agent_body};

}  // namespace agent
