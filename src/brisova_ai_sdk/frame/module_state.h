// module_state.h - what the frame keeps per module for the life of the process.
#pragma once

#include "frame.h"

#include <string>
#include <utility>
#include <vector>

namespace frame {

struct ModuleState {
  PyModuleDef def;
  PyModuleDef_Slot slots[3];
  const ModuleSpec* spec = nullptr;
  std::string full_name;     // brisova_ai_sdk.<short>
  std::string reinit_text;   // RuntimeError text for a second module object
  std::string init_text;     // name of the traceback entry when the body fails
  PyInterpreterState* interpreter = nullptr;  // the one that first created the module
  PyObject* module = nullptr;                 // owned; null until created, cleared on failure
  bool executed = false;                      // execution has started for `module`
  std::vector<std::pair<const char*, PyObject*>> builtins;  // owned references
  PyObject* builtins_dict = nullptr;          // owned: the host's builtins namespace

  PyObject* builtin(const char* name) const;
};

}  // namespace frame
