// output_text.h - a program's output as the text a run returns: decoded like a text-mode pipe,
// and, with the sandbox or a character budget for the model on, only a bounded part of it kept.
#pragma once

#include "frame.h"
#include "process.h"

#include <cstddef>
#include <string>

namespace codedesk {

/// How many bytes of each stream's beginning and of its end a run keeps (0: all of it). With
/// the sandbox on, at most 1 MiB each; with `model_max_chars` set, enough for what the model can
/// read of either end.
std::size_t output_keep(bool confined);

/// One stream's bytes as text; the buffer is freed. "\r\n" and a lone "\r" read as "\n". Bytes
/// left out between the kept beginning and end are named in a line of their own. Bytes that
/// are not valid in `encoding` raise UnicodeDecodeError, or with `replace_invalid` are read as
/// U+FFFD with a last line saying so.
py::object output_text(Output& output, const std::string& encoding, bool replace_invalid);

}  // namespace codedesk
