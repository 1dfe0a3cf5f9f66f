// folder_removal.h - removing a folder a program filled, however deep it nests and whatever
// modes it gave its folders. Plain system calls: nothing here touches the interpreter.
#pragma once

#include <string>

namespace codedesk {

/// Removes `path` and everything beneath it. Links are removed, never followed; a few open
/// descriptors suffice at any depth. What cannot be removed is left.
void remove_folder(const std::string& path);

}  // namespace codedesk
