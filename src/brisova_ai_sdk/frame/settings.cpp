// settings.cpp - reading the SDK's opt-in settings, which every module reads at call time.
#include "frame.h"

namespace frame {

py::object sdk_settings() { return check(PyImport_ImportModule("brisova_ai_sdk.settings")); }

py::object sdk_setting(const char* name) { return sdk_settings().attr(name); }

bool sdk_setting_on(const char* name) { return check(PyObject_IsTrue(sdk_setting(name).ptr())) == 1; }

}  // namespace frame
