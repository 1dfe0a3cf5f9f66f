// runnable_agent.cpp - CustomRunnableAgent.plan: one blocking invoke of the agent pipeline.
#include "embedding.h"
#include "functions.h"
#include "tool_scope.h"
#include "tracing.h"

namespace agent {
namespace {

py::object invoke(py::handle self, py::handle intermediate_steps, py::handle callbacks, py::handle kwargs) {
  // Works on a copy, so the key added next does not show up in the caller's kwargs.
  py::dict inputs = frame::check(PyDict_Copy(kwargs.ptr()));
  inputs["intermediate_steps"] = intermediate_steps;
  py::dict config;
  config["callbacks"] = callbacks;
  py::object output = self.attr("runnable").attr("invoke")(inputs, py::arg("config") = config);
  return output;
}

// Under a traced question (ask), the model call is a span of its own, with its share of the
// question's tokens as the usage callback counted them.
py::object traced_invoke(py::handle run, py::handle self, py::handle intermediate_steps, py::handle callbacks,
                         py::handle kwargs) {
  py::object model = run.attr("get")("model");
  py::str name = model.is_none() ? py::str("chat") : frame::concat({py::str("chat "), model});
  // The span is a local object, so it covers the invoke and lives until this function is left,
  // also by an exception.
  tracing::Step span(run, name, tracing::chat_attributes(run));
  py::object usage = run.attr("get")("usage");
  auto tokens = [&](const char* field) { return usage.is_none() ? py::object(py::none()) : usage.attr(field); };
  // The usage counters run on over the whole question, so they are read before the call and
  // subtracted afterwards: 1200 before and 1500 after give this call 300.
  py::object input_before = tokens("prompt_tokens"), output_before = tokens("completion_tokens");
  py::object output;
  frame::try_except(
      frame::Exception(), [&] { output = invoke(self, intermediate_steps, callbacks, kwargs); },
      [&](py::handle e) {
        // The error text may quote a key or password, so the run's secrets are masked before it
        // reaches the span.
        span.fail(tracing::type_name(e), embedding::masked(frame::text(e), embedding::secrets(py::none(), run)));
        // Puts the original exception back and throws on, so the caller sees the same error as
        // without tracing.
        frame::restore(e);
        throw frame::error{};
      });
  // Without a usage callback the counts are left off the span rather than set to zero.
  if (!usage.is_none()) {
    span.set("gen_ai.usage.input_tokens", tokens("prompt_tokens") - input_before);
    span.set("gen_ai.usage.output_tokens", tokens("completion_tokens") - output_before);
  }
  return output;
}

py::object plan_body(frame::Call& call) {
  // The run comes from the surrounding scope, not from an argument, which leaves the signature of
  // plan unchanged; without a traced run the pipeline is invoked directly.
  py::object run = frame::scope::get("run");
  if (tracing::traced(run)) return traced_invoke(run, call[0], call[1], call[2], call.kwargs());
  return invoke(call[0], call[1], call[2], call.kwargs());
}

}  // namespace

const frame::FunctionDef plan{
    "plan", "CustomRunnableAgent.plan", nullptr, {"self", "intermediate_steps", "callbacks"}, 3, "kwargs", plan_body};

}  // namespace agent
