// runnable_agent.cpp - CustomRunnableAgent.plan: one blocking invoke of the agent pipeline.
#include "functions.h"

namespace agent {
namespace {

py::object plan_body(frame::Call& call) {
  py::handle self = call[0], intermediate_steps = call[1], callbacks = call[2];
  py::dict inputs = frame::check(PyDict_Copy(call.kwargs().ptr()));
  inputs["intermediate_steps"] = intermediate_steps;
  py::dict config;
  config["callbacks"] = callbacks;
  py::object output = self.attr("runnable").attr("invoke")(inputs, py::arg("config") = config);
  return output;
}

}  // namespace

const frame::FunctionDef plan{
    "plan", "CustomRunnableAgent.plan", nullptr, {"self", "intermediate_steps", "callbacks"}, 3, "kwargs", plan_body};

}  // namespace agent
