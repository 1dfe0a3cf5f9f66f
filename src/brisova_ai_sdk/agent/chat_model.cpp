// chat_model.cpp - the chat model, configured from the settings the vendor service gives.
#include "functions.h"
#include "names.h"

namespace agent {
namespace {

// Turns one key into a chat model in a single pass: the handler built from the key yields the
// settings, and three of them become constructor arguments. Nothing is cached here, so each call
// fetches the settings again, and a Python exception at any step leaves before a model is
// returned.
py::object create_chat_openai_instance_body(frame::Call& call) {
  py::handle brisova_api_key = call[0];
  py::object api_handler = call.global(names::BrisovaAPIHandler)(py::arg("brisova_api_key") = brisova_api_key);
  py::object data = api_handler.attr("get_openai_data")();
  py::object model_name = data.attr("get")("model_name");
  // The fallback of 1 covers only an absent entry: with a dict, a stored 0 or None is passed on as
  // it is. The other two lookups have no fallback and give None.
  py::object temperature = data.attr("get")("temperature", 1);
  py::object api_key = data.attr("get")("api_key");
  py::object llm = call.global(names::ChatOpenAI)(py::arg("openai_api_key") = api_key, py::arg("model") = model_name,
                                                  py::arg("temperature") = temperature);
  // Comes after the constructor, so the message is not printed when building the model raises.
  frame::print(call, {py::str("LLM is Ready!")});
  return llm;
}

}  // namespace

const frame::FunctionDef create_chat_openai_instance{"create_chat_openai_instance", nullptr, nullptr,
                                                     {"brisova_api_key"}, 1, nullptr,
                                                     create_chat_openai_instance_body};

}  // namespace agent
