// assembly.cpp - create_agent: tools, chat model, prompt, pipeline, custom agent and executor.
#include "framework.h"
#include "functions.h"
#include "names.h"
#include "model_results.h"

namespace agent {
namespace {

// Builds the agent executor that answers questions with the database and code tools. The input
// mapping turns each call's values into the prompt's variables, the prompt feeds the chat model,
// and the parser turns the model's reply into the next tool call or the final answer. The executor
// runs the tools, and their steps come back through the scratchpad on the next round.
const frame::Name kMemoryKey{"chat_history"};

// The three functions of the pipeline's input mapping; the history one closes over MEMORY_KEY.
py::object input_of(frame::Call& call) { return call[0][py::str("input")]; }

py::object scratchpad_of(frame::Call& call) {
  return call.global(names::format_to_openai_tool_messages)(call[0][py::str("intermediate_steps")]);
}

// Unlike the other two inputs, history may be absent: the prompt then gets an empty list, where a
// missing input or intermediate_steps raises KeyError.
py::object history_of(frame::Call& call) { return call[0].attr("get")(call.closure(0), py::list()); }

const frame::FunctionDef input_lambda{"<lambda>", "create_agent.<locals>.<lambda>", nullptr, {"x"}, 1, nullptr,
                                      input_of};
const frame::FunctionDef scratchpad_lambda{"<lambda>", "create_agent.<locals>.<lambda>", nullptr, {"x"}, 1, nullptr,
                                           scratchpad_of};
const frame::FunctionDef history_lambda{"<lambda>", "create_agent.<locals>.<lambda>", nullptr, {"x"}, 1, nullptr,
                                        history_of};

// from_messages reads the text of such a pair as a template, so {input} is filled on each call and
// a literal brace has to be doubled.
py::object pair(const char* role, py::handle text) { return py::make_tuple(py::str(role), text); }

py::object create_agent_body(frame::Call& call) {
  py::handle brisova_api_key = call[0], media_path = call[1], engine = call[2], instructions = call[3];

  py::list tools = build_tools(call, media_path, engine);
  py::object llm = call.global(names::create_chat_openai_instance)(brisova_api_key);
  py::str MEMORY_KEY = py::reinterpret_borrow<py::str>(kMemoryKey.get());

  py::object placeholder = call.global(names::MessagesPlaceholder);
  py::list messages;
  messages.append(pair("system", instructions_text(engine, media_path, instructions)));
  messages.append(placeholder(py::arg("variable_name") = MEMORY_KEY));
  messages.append(pair("user", py::str("{input}")));
  messages.append(placeholder(py::arg("variable_name") = "agent_scratchpad"));
  py::object prompt_template = call.global(names::ChatPromptTemplate).attr("from_messages")(messages);

  // The model is offered the same list the executor gets below, so a tool it names can be found
  // there.
  py::object llm_with_tools = llm.attr("bind_tools")(tools);

  py::object result = py::none();
  // Only the assembly below is caught and gives None; an exception from the tools, model or prompt
  // above reaches the caller.
  frame::try_except(
      frame::Exception(),
      [&] {
        py::dict inputs;
        inputs["input"] = call.function(input_lambda);
        inputs["agent_scratchpad"] = call.function(scratchpad_lambda);
        inputs["chat_history"] = call.function(history_lambda, py::tuple(), py::make_tuple(MEMORY_KEY));
        // A dict on the left works because the prompt template supplies the reflected | operator,
        // which wraps the mapping as a pipeline stage.
        py::object agent = inputs | prompt_template;
        agent = agent | llm_with_tools;
        // The optional stage must sit before the parser, as it works on the model's reply.
        if (py::object stage = framework::model_reply_stage(call)) agent = agent | stage;
        agent = agent | call.global(names::OpenAIToolsAgentOutputParser)();
        py::object custom_agent = call.global(names::CustomRunnableAgent)(py::arg("runnable") = agent);
        // The executor echoes every step and tool result unless the quiet setting is on.
        bool verbose = !frame::sdk_setting_on("quiet_executor");
        py::object agent_executor = call.global(names::AgentExecutor)(
            py::arg("agent") = custom_agent, py::arg("tools") = tools, py::arg("verbose") = verbose,
            py::arg("handle_parsing_errors") = true, py::arg("stream_runnable") = false);
        frame::print(call, {py::str("Agent is Ready!")});
        result = agent_executor;
      },
      [&](py::handle e) {
        frame::print(call, {frame::concat({py::str("An error occurred while creating the agent: "), frame::text(e)})});
        result = py::none();
      });
  return result;
}

}  // namespace

// create_agent_for passes these four by position, so their order must match call[0] to call[3].
const frame::FunctionDef create_agent{"create_agent", nullptr, nullptr,
                                      {"brisova_api_key", "media_path", "engine", "instructions"}, 3, nullptr,
                                      create_agent_body};

}  // namespace agent
