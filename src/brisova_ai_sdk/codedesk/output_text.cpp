// output_text.cpp - decoding what a program printed, all of it or its two kept ends.
#include "output_text.h"

#include <algorithm>

namespace codedesk {
namespace {

const frame::Name replace_name{"replace"};

constexpr std::size_t kConfinedKeep = 1 << 20;
constexpr std::size_t kBytesPerChar = 4;  // the most one character takes in UTF-8

py::str number(std::size_t n) { return py::str(std::to_string(n)); }

// The bytes decoded; an incomplete character at the end is left out when `final` is false.
py::str decoded(const char* data, std::size_t size, const std::string& encoding, const char* errors, bool final) {
  py::object codecs = py::module_::import("codecs");
  py::object decoder = codecs.attr("getincrementaldecoder")(encoding)(errors);
  return decoder.attr("decode")(py::bytes(data, size), py::bool_(final));
}

bool is_utf8(const std::string& encoding) {
  return py::str(py::module_::import("codecs").attr("lookup")(encoding).attr("name")).cast<std::string>() == "utf-8";
}

// The text of the bytes, with both kept ends when some were left out between them.
py::str text_of(const Output& output, const std::string& encoding, const char* errors) {
  const char* data = output.data() ? output.data() : "";
  if (!output.left_out()) {
    return py::reinterpret_steal<py::str>(
        frame::check(PyUnicode_Decode(data, static_cast<Py_ssize_t>(output.size()), encoding.c_str(), errors))
            .release());
  }
  std::size_t head = output.kept_beginning(), skipped = 0;
  // The kept end starts where a character starts: bytes that continue one are left out too.
  if (is_utf8(encoding))
    while (skipped < 3 && head + skipped < output.size() && (data[head + skipped] & 0xC0) == 0x80) ++skipped;
  py::str beginning = decoded(data, head, encoding, errors, false);
  py::str end = decoded(data + head + skipped, output.size() - head - skipped, encoding, errors, true);
  return frame::concat({beginning, py::str("\n[... "), number(output.left_out() + skipped),
                        py::str(" bytes of the output left out ...]\n"), end});
}

}  // namespace

std::size_t output_keep(bool confined) {
  std::size_t keep = confined ? kConfinedKeep : 0;
  Py_ssize_t chars = frame::sdk_count("model_max_chars");
  if (chars >= 0) {
    std::size_t enough = static_cast<std::size_t>(chars) * kBytesPerChar + 4096;
    keep = keep ? std::min(keep, enough) : enough;
  }
  return keep;
}

py::object output_text(Output& output, const std::string& encoding, bool replace_invalid) {
  output.finish();
  py::object text;
  bool replaced = false;
  if (replace_invalid) {
    frame::try_except(
        PyExc_UnicodeDecodeError, [&] { text = text_of(output, encoding, "strict"); },
        [&](py::handle) {
          text = text_of(output, encoding, "replace");
          replaced = true;
        });
  } else {
    text = text_of(output, encoding, "strict");
  }
  output.release();
  text = frame::call_method(text, replace_name, py::str("\r\n"), py::str("\n"));
  text = frame::call_method(text, replace_name, py::str("\r"), py::str("\n"));
  if (!replaced) return text;
  return frame::concat({text, py::str("\n[Some bytes of this output are not valid "), py::str(encoding),
                        py::str(" text: each is shown as U+FFFD.]")});
}

}  // namespace codedesk
