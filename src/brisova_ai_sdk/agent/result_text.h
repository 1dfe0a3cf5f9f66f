// result_text.h - the texts a tool result is made of under the opt-in tool settings: values and
// rows that read unambiguously, and one character budget counted as the model receives it.
#pragma once

#include "frame.h"

namespace agent {

/// Characters of one code point once JSON-escaped: 2 for '"', '\' and the short escapes, 6 for
/// other control characters, else 1.
Py_ssize_t escaped_char(Py_UCS4 c);

/// Characters of `text` once JSON-escaped inside the request to the model (the quotes around it
/// not counted): '"', '\' and the short escapes count 2, other control characters 6.
Py_ssize_t escaped_length(py::handle text);

/// One value as compact rows show it. NULL is the bare word NULL; a text is written as it is,
/// unless it could be misread (empty, the words NULL/TRUE/FALSE, blanks at either end, a leading
/// '"', a '|' or a control character): then it is a JSON string in double quotes. Bytes are hex
/// (0x...), mappings and lists JSON, dates ISO. Longer than `max_chars` (when >= 0): cut and
/// marked "...[+N chars]".
py::str value_text(py::handle value, Py_ssize_t max_chars);

/// `text` with every line longer than `max_chars` (when >= 0) cut and marked like a value.
py::str lines_trimmed(py::str text, Py_ssize_t max_chars);

/// The longest head of `text` whose escaped length is within `budget`.
py::str escaped_head(py::str text, Py_ssize_t budget);

/// `text` within `budget` escaped characters (when >= 0), the note of what was cut included:
/// its head and its tail around the note.
py::str within_escaped_budget(py::str text, Py_ssize_t budget, const char* advice);

}  // namespace agent
